#include "platform/proc/process_table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/proc/proc_file.hpp"

namespace qel {
namespace {

bool valid_pid(long pid) { return pid > 0 && pid <= INT_MAX; }

std::string proc_path(long pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

}  // namespace

bool SystemProcessTable::exists(long pid) const {
    if (!valid_pid(pid)) return false;
    struct stat info {};
    return ::stat(proc_path(pid, "").c_str(), &info) == 0;
}

bool SystemProcessTable::running(long pid) const {
    if (!valid_pid(pid)) return false;
    const auto stat = proc::read_process_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

std::string SystemProcessTable::executable_path(long pid) const {
    const auto link = proc_path(pid, "exe");
    if (!valid_pid(pid)) throw std::system_error(ESRCH, std::generic_category(), "cannot read " + link);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + link);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::optional<uid_t> SystemProcessTable::real_user(long pid) const {
    if (!valid_pid(pid)) return std::nullopt;
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    const std::string status = proc::read_proc_file(proc_path(pid, "status"));
    const auto line = status.find("\nUid:");
    if (line == std::string::npos) return std::nullopt;
    const char* at = status.c_str() + line + 5;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(at, &end, 10);
    if (end == at || errno != 0) return std::nullopt;
    return static_cast<uid_t>(uid);
}

}  // namespace qel
