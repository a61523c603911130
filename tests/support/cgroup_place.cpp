#include "cgroup_place.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/proc/server_cgroups.hpp"

namespace qel::test {

std::optional<std::filesystem::path> cgroup_test_parent() {
    const auto mount = proc::cgroup2_mount();
    if (!mount) return std::nullopt;
    if (::access(mount->c_str(), W_OK) == 0) return *mount;
    std::ifstream membership("/proc/self/cgroup");
    for (std::string line; std::getline(membership, line);) {
        if (!line.starts_with("0::") || line.size() <= 4) continue;
        const auto own = *mount / std::filesystem::path(line.substr(3)).relative_path();
        if (::access(own.c_str(), W_OK) == 0 && ::access((own / "cgroup.procs").c_str(), W_OK) == 0) return own;
    }
    return std::nullopt;
}

bool mark_cgroup_delegated(const std::filesystem::path& cgroup) {
    for (const char* name : {"trusted.delegate", "user.delegate"})
        if (::setxattr(cgroup.c_str(), name, "1", 1, 0) == 0) return true;
    return false;
}

}  // namespace qel::test
