#include "client/oauth_store.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace qel::oauth {
namespace {

std::string file_name(const std::string& server_url) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(server_url.data()), server_url.size(), digest);
    std::string name;
    for (int i = 0; i < 16; ++i) name += fmt::format("{:02x}", digest[i]);
    return name + ".json";
}

class FileStore final : public TokenStore {
   public:
    explicit FileStore(std::string directory) : directory_(std::move(directory)) {}

    std::optional<json> load(const std::string& server_url) override {
        int fd = ::open(path(server_url).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::nullopt;
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > 1024 * 1024) break;
        }
        ::close(fd);
        json record = json::parse(text, nullptr, false);
        if (!record.is_object() || record.value("server_url", "") != server_url) return std::nullopt;
        return record;
    }

    void save(const std::string& server_url, const json& record) override {
        make_directory();
        const std::string target = path(server_url);
        const std::string temporary = target + ".tmp";
        ::unlink(temporary.c_str());
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) fail("cannot write to", errno);
        const std::string text = record.dump();
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0) {
                int error = errno;
                ::close(fd);
                ::unlink(temporary.c_str());
                fail("cannot write to", error);
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
            int error = errno;
            ::unlink(temporary.c_str());
            fail("cannot write to", error);
        }
    }

    void erase(const std::string& server_url) override { ::unlink(path(server_url).c_str()); }

    std::string where() const override { return directory_; }

   private:
    std::string path(const std::string& server_url) const { return directory_ + "/" + file_name(server_url); }

    [[noreturn]] void fail(const char* what, int error) const {
        throw std::runtime_error(fmt::format("The OAuth token store {} {}: {}", what, directory_, std::strerror(error)));
    }

    // Every missing level is made private; the last one is made private even when it exists,
    // since it holds credentials.
    void make_directory() const {
        std::string partial;
        std::size_t at = 0;
        while (at != std::string::npos) {
            at = directory_.find('/', at + 1);
            partial = directory_.substr(0, at);
            if (partial.empty()) continue;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", errno);
        }
        struct stat info {};
        if (::lstat(directory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            fail("is not a directory:", ENOTDIR);
        if (info.st_uid != ::geteuid()) fail("belongs to another user:", EPERM);
        if ((info.st_mode & 077) != 0 && ::chmod(directory_.c_str(), 0700) != 0) fail("cannot protect", errno);
    }

    std::string directory_;
};

}  // namespace

std::unique_ptr<TokenStore> make_file_store(std::string directory) {
    return std::make_unique<FileStore>(std::move(directory));
}

std::unique_ptr<TokenStore> open_token_store(const std::string& home) {
    const char* choice = std::getenv("QEL_OAUTH_STORE");
    if (!choice || std::string_view(choice) != "files") {
        if (auto keyring = make_keyring_store()) return keyring;
    }
    return make_file_store(home + "/.local/share/quivon/qel-ai-agent/oauth");
}

}  // namespace qel::oauth
