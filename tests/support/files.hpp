// Temporary directories and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

   private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent directories; fails the test on error.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace qel::test
