// Records the service's log lines (full format) while it lives, for unit tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace qel::test {

class LogCapture {
   public:
    // Also sets the threshold to `level`; the destructor restores INFO.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // How many lines contain `text`.
    std::size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    void clear();

   private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace qel::test
