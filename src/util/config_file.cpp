#include "util/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/proc/unique_fd.hpp"

namespace qel {
namespace {

[[noreturn]] void throw_errno(int error) { throw std::runtime_error(std::strerror(error)); }

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

}  // namespace

std::string read_config_file(const std::string& path, const std::function<void()>& opened, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. (Opening a
    // device has effects of its own; a configuration directory holding one is hostile anyway,
    // and the descriptor is closed at once.)
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) throw_errno(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw_errno(errno);
    if (S_ISDIR(status.st_mode)) throw_errno(EISDIR);
    if (!S_ISREG(status.st_mode)) throw std::runtime_error(fmt::format("not a regular file ({})", kind_of(status.st_mode)));
    if (opened) opened();
    const auto too_large = [&] { return std::runtime_error(fmt::format("larger than the limit of {} bytes", limit)); };
    if (static_cast<std::uintmax_t>(status.st_size) > limit) throw too_large();

    std::string text;
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    // One byte more than the limit tells a file that grew meanwhile.
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > limit) throw too_large();
            text.resize(std::min(limit + 1, std::max<std::size_t>(text.size() * 2, 16 * 1024)));
        }
        const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) throw too_large();
    text.resize(filled);
    return text;
}

}  // namespace qel
