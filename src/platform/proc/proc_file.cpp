#include "platform/proc/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace qel::proc {

std::string read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<ProcessStat> read_process_stat(long pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcessStat stat;
    if (!(fields >> stat.state >> stat.parent >> stat.group)) return std::nullopt;
    // Fields 6 to 21, then the start time (field 22).
    std::string skip;
    for (int field = 6; field <= 21; ++field)
        if (!(fields >> skip)) return std::nullopt;
    if (!(fields >> stat.start)) return std::nullopt;
    return stat;
}

}  // namespace qel::proc
