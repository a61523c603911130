// Which cgroup the service may divide among its servers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cgroup_place.hpp"
#include "platform/proc/server_cgroups.hpp"

namespace qel {
namespace {

// A cgroup is taken for ours to divide only when the service manager marked it delegated.
TEST(ServerCgroups, OnlyAMarkedCgroupOfOursIsDelegated) {
    const auto parent = test::cgroup_test_parent();
    if (!parent) GTEST_SKIP() << "no cgroup v2 hierarchy of ours here (root, or a delegated cgroup)";
    const auto mount = proc::cgroup2_mount();
    std::ifstream membership("/proc/self/cgroup");
    std::string line, home;
    while (std::getline(membership, line))
        if (line.starts_with("0::")) home = line.substr(3);
    const auto own = *parent / ("qel-delegated-" + std::to_string(::getpid()));
    if (home.empty() || ::mkdir(own.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup here";
    const auto move_to = [](const std::filesystem::path& cgroup) {
        std::ofstream procs(cgroup / "cgroup.procs");
        procs << ::getpid() << std::flush;
        return procs.good();
    };
    const auto original = *mount / std::filesystem::path(home).relative_path();
    ASSERT_TRUE(move_to(own));
    const auto unmarked = proc::delegated_cgroup();
    ASSERT_TRUE(test::mark_cgroup_delegated(own)) << std::strerror(errno);
    const auto marked = proc::delegated_cgroup();
    EXPECT_TRUE(move_to(original));
    ::rmdir(own.c_str());
    EXPECT_EQ(unmarked, std::nullopt);
    EXPECT_EQ(marked, own);
}

}  // namespace
}  // namespace qel
