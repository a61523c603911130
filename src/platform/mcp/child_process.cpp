// Boost.Process v2 is used header-only (the build does not define
// BOOST_PROCESS_V2_SEPARATE_COMPILATION), so no src.hpp is compiled anywhere.
#include "platform/mcp/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include "platform/async/poll_until.hpp"
#include "platform/mcp/transport.hpp"
#include "platform/proc/proc_file.hpp"
#include "platform/proc/server_groups.hpp"

namespace qel::mcp {
namespace {

// What execvp searches when PATH is unset (glibc's confstr(_CS_PATH)).
constexpr const char* kDefaultPath = "/bin:/usr/bin";

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void close_range_or_loop(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    long open_max = ::sysconf(_SC_OPEN_MAX);
    unsigned bound = open_max > 0 ? static_cast<unsigned>(open_max) : 1024u;
    for (unsigned fd = first; fd <= last && fd < bound; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the child between fork and exec (async-signal-safe calls only).
struct ChildSetup {
    // Our pid, taken before the fork: the child compares it with its parent after asking for the
    // death signal, so a service that died in between is noticed too.
    pid_t parent = ::getpid();
    // "cgroup.procs" of the server's own cgroup, or null.
    const char* cgroup_procs = nullptr;

    template <class Launcher>
    boost::system::error_code on_exec_setup(Launcher& launcher, const std::filesystem::path&, const char* const*) {
        // A service killed outright cannot close its servers: have the kernel end them instead.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {errno, boost::system::system_category()};
        if (::getppid() != parent) ::_exit(127);
        // Into its cgroup before it can start anything, which then stays there too. Without it the
        // server still runs, held by its process group alone.
        if (cgroup_procs) {
            const int cgroup = ::open(cgroup_procs, O_WRONLY | O_CLOEXEC);
            if (cgroup >= 0) {
                [[maybe_unused]] const auto written = ::write(cgroup, "0", 1);
                ::close(cgroup);
            }
        }
        // Our own group, so that closing can signal the server and everything it started at once.
        if (::setpgid(0, 0) != 0) return {errno, boost::system::system_category()};
        // The service ignores SIGPIPE; ignored signals survive exec, and servers expect the default.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Only the standard streams (and the launcher's exec-error pipe) may reach the server: an
        // inherited listening socket or pipe of another server would outlive us in its children.
        // (No allocation here: walk the kept descriptors in ascending order by repeated search.)
        unsigned next = 0;
        for (;;) {
            int lowest = -1;
            for (int fd : launcher.fd_whitelist)
                if (fd >= 0 && static_cast<unsigned>(fd) >= next && (lowest < 0 || fd < lowest)) lowest = fd;
            if (lowest < 0) break;
            if (static_cast<unsigned>(lowest) > next) close_range_or_loop(next, static_cast<unsigned>(lowest) - 1);
            next = static_cast<unsigned>(lowest) + 1;
        }
        close_range_or_loop(next, UINT_MAX);
        return {};
    }
};

// Whether the process is in the group and has not ended (a zombie has, whoever reaps it).
bool running_in_group(int pid, int pgid) {
    const auto stat = proc::read_process_stat(pid);
    return stat && stat->group == pgid && stat->state != 'Z' && stat->state != 'X';
}

// The file execvp would run for `command` with `path` as PATH, or std::nullopt when there is none.
// A command containing a slash is taken as it is.
std::optional<std::string> find_executable(const std::string& command, const std::string& path) {
    if (command.find('/') != std::string::npos) return command;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find(':', start);
        std::string directory = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // execvp would take an empty entry for the working directory; a command is never taken
        // from wherever the service happens to run.
        if (!directory.empty()) {
            std::string candidate = directory + "/" + command;
            if (is_executable_file(candidate)) return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace

process_v2::process start_child(const asio::any_io_executor& executor, const std::string& command,
                                const std::vector<std::string>& args, const Environment& environment,
                                ChildPipes& pipes, const std::string& cgroup_procs) {
    auto fail = [&](const std::string& reason) {
        return TransportError(fmt::format("Failed to start process \"{}\": {}", command, reason));
    };
    if (command.empty()) throw fail("the command is empty");
    const auto path = environment.find("PATH");
    auto executable = find_executable(command, path == environment.end() ? kDefaultPath : path->second);
    if (!executable) throw fail("command not found");

    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<const char*> envp;
    envp.reserve(entries.size() + 1);
    for (const auto& entry : entries) envp.push_back(entry.c_str());
    envp.push_back(nullptr);

    std::vector<const char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(command.c_str());
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const char** argv_data = argv.data();

    process_v2::posix::default_launcher launcher;
    launcher.env = envp.data();
    boost::system::error_code ec;
    auto child = launcher(executor, ec, std::filesystem::path(*executable), argv_data,
                          process_v2::process_stdio{pipes.in, pipes.out, pipes.err},
                          ChildSetup{.cgroup_procs = cgroup_procs.empty() ? nullptr : cgroup_procs.c_str()});
    if (ec) {
        // The child was forked and failed before or at exec: reap it here, since no process
        // object will ever wait for it (it has exited or is about to).
        if (launcher.pid > 0) {
            while (::waitpid(launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        throw fail(ec.message());
    }
    // Its process object reaps it; the reaper of adopted orphans must leave it alone.
    proc::note_owned_child(child.id());
    return child;
}

std::vector<int> process_group_members(int pgid) {
    std::vector<int> members;
    if (pgid <= 0) return members;
    // Cheap answer for the usual case: nobody is left at all.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return members;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int pid = std::stoi(name);
        if (running_in_group(pid, pgid)) members.push_back(pid);
    }
    return members;
}

awaitable<bool> process_group_ends_within(int pgid, std::chrono::steady_clock::duration limit) {
    // The members are learnt once; after that only their own entries are read, and /proc is
    // walked again only when they are gone but the group is not (one of them started another).
    std::vector<int> known = process_group_members(pgid);
    const auto ended = [pgid, &known] {
        std::erase_if(known, [pgid](int pid) { return !running_in_group(pid, pgid); });
        if (known.empty()) known = process_group_members(pgid);
        return known.empty();
    };
    co_return co_await poll_until(ended, limit);
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        const char* name = ::strsignal(signal);
        return fmt::format("was killed by signal {} ({})", signal, name ? name : "unknown");
    }
    return fmt::format("ended with wait status {}", status);
}

}  // namespace qel::mcp
