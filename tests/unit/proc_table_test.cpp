#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/proc/process_table.hpp"

namespace qel {
namespace {

TEST(SystemProcessTable, KnowsThisProcessAndItsExecutable) {
    SystemProcessTable table;
    const long self = ::getpid();
    EXPECT_TRUE(table.exists(self));
    EXPECT_TRUE(table.running(self));
    EXPECT_EQ(table.executable_path(self), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(SystemProcessTable, AZombieExistsButIsNotRunningAndAReapedChildIsGone) {
    SystemProcessTable table;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Not reaped yet: the child stays a zombie until waitpid.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(table.exists(child));
    EXPECT_FALSE(table.running(child));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(table.exists(child));
    EXPECT_FALSE(table.running(child));
    EXPECT_THROW(table.executable_path(child), std::system_error);
}

TEST(SystemProcessTable, ImpossibleIdsNeverExist) {
    SystemProcessTable table;
    for (long pid : {0L, -1L, -4242L, 1L << 40}) {
        EXPECT_FALSE(table.exists(pid)) << pid;
        EXPECT_FALSE(table.running(pid)) << pid;
        EXPECT_THROW(table.executable_path(pid), std::system_error) << pid;
    }
}

}  // namespace
}  // namespace qel
