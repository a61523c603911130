#include "platform/proc/process_table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

}  // namespace qel
