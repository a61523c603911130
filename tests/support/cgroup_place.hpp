// Where a test may make cgroups of its own, and how it marks one delegated.
#pragma once

#include <filesystem>
#include <optional>

namespace qel::test {

// The cgroup v2 directory under which a test may make cgroups: the hierarchy's root as root, else
// this process's own cgroup when the service manager delegated it to this user (as
// `systemd-run --user --scope -p Delegate=yes` does). nullopt when there is neither.
std::optional<std::filesystem::path> cgroup_test_parent();

// Marks `cgroup` delegated as a service manager does: "trusted.delegate" where this process may
// set trusted attributes (root of the machine), else "user.delegate" (a user's manager).
bool mark_cgroup_delegated(const std::filesystem::path& cgroup);

}  // namespace qel::test
