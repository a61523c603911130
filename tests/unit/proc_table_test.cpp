#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/proc/process_table.hpp"
#include "platform/log/logging.hpp"
#include "platform/proc/proc_file.hpp"
#include "platform/proc/server_groups.hpp"
#include "run_loop.hpp"

namespace qel {
namespace {

TEST(SystemProcessTable, KnowsThisProcessAndItsExecutable) {
    SystemProcessTable table;
    const long self = ::getpid();
    EXPECT_TRUE(table.exists(self));
    EXPECT_TRUE(table.running(self));
    EXPECT_EQ(table.executable_path(self), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(table.real_user(self), std::optional<uid_t>(::getuid()));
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

// Processes end while their /proc files are read, all the time; a read that fails there once threw
// out of the walk of /proc and ended the service at its start.
TEST(ProcFiles, AFailedReadGivesWhatWasReadInsteadOfThrowing) {
    const std::string own = proc::read_proc_file("/proc/self/stat");
    EXPECT_EQ(own.rfind(std::to_string(::getpid()) + " (", 0), 0u) << own;
    // A directory opens but cannot be read (EISDIR), as a vanished process's files cannot (ESRCH).
    EXPECT_EQ(proc::read_proc_file("/proc/self"), "");
    EXPECT_EQ(proc::read_proc_file("/proc/self/no-such-entry"), "");
}

TEST(SystemProcessTable, ImpossibleIdsNeverExist) {
    SystemProcessTable table;
    for (long pid : {0L, -1L, -4242L, 1L << 40}) {
        EXPECT_FALSE(table.exists(pid)) << pid;
        EXPECT_FALSE(table.running(pid)) << pid;
        EXPECT_THROW(table.executable_path(pid), std::system_error) << pid;
        EXPECT_FALSE(table.real_user(pid)) << pid;
    }
}

// A process that never became a subreaper adopted nothing: its own children (a sanitizer's
// symbolizer in a fuzz target) are not orphans of servers, and a shutdown must leave them alone.
TEST(AdoptedChildren, NoneUnlessThisProcessIsASubreaper) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_TRUE(proc::adopted_children().empty());
    asio::io_context io;
    EXPECT_TRUE(test::run_until_done(io, proc::end_adopted_children(*log::get("main"), std::chrono::seconds(1))));
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child was ended";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qel
