#include "builtin/helper_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "builtin/confinement.hpp"
#include "platform/mcp/server_session.hpp"

extern char** environ;

namespace qel::builtin {
namespace {

constexpr std::size_t kMaxErrorOutput = 4096;

struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;

    explicit Argv(std::vector<std::string> items) : storage(std::move(items)) {
        for (auto& item : storage) pointers.push_back(item.data());
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
};

Argv make_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> items;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& added : extra)
            if (added.compare(0, name.size(), name) == 0) replaced = true;
        if (!replaced) items.emplace_back(text);
    }
    items.insert(items.end(), extra.begin(), extra.end());
    return Argv(std::move(items));
}

// In the child, before exec: only async-signal-safe calls from here on.
void redirect_to_null(int fd) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
}

std::string exec_failure(const std::string& program, int error) {
    return fmt::format("Could not start {}: {}.", in_quotes(program), std::strerror(error));
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string directory = search_path.substr(start, end - start);
        if (!directory.empty() && directory.front() == '/') {
            std::string candidate = directory + "/" + name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

void start_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_environment) {
    std::vector<std::string> items{program};
    items.insert(items.end(), args.begin(), args.end());
    Argv argv(std::move(items));
    Argv envp = make_environment(extra_environment);

    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw mcp::ToolError(exec_failure(program, errno));
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw mcp::ToolError(exec_failure(program, error));
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (int fd : {0, 1, 2}) redirect_to_null(fd);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(program.c_str(), argv.get(), envp.get());
            int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        if (grandchild < 0) {
            int error = errno;
            (void)!::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) throw mcp::ToolError(exec_failure(program, error));
}

HelperResult run_helper(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extra_environment, std::chrono::milliseconds limit) {
    std::vector<std::string> items{program};
    items.insert(items.end(), args.begin(), args.end());
    Argv argv(std::move(items));
    Argv envp = make_environment(extra_environment);

    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) throw mcp::ToolError(exec_failure(program, errno));
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(errors[0]);
        ::close(errors[1]);
        throw mcp::ToolError(exec_failure(program, error));
    }
    if (child == 0) {
        redirect_to_null(0);
        redirect_to_null(1);
        ::dup2(errors[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.get(), envp.get());
        const char* text = "exec failed: ";
        (void)!::write(2, text, std::strlen(text));
        const char* reason = std::strerror(errno);
        (void)!::write(2, reason, std::strlen(reason));
        ::_exit(127);
    }
    ::close(errors[1]);

    HelperResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    bool reaped = false;
    int status = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // It may have ended and left its standard error to a process it started.
            reaped = ::waitpid(child, &status, WNOHANG) == child;
            if (!reaped) {
                ::kill(child, SIGKILL);
                killed = true;
            }
            break;
        }
        pollfd watch{errors[0], POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[1024];
        ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the helper closed its standard error: it is ending
        if (result.error_output.size() < kMaxErrorOutput) result.error_output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(errors[0]);
    while (!reaped && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) result.exit_status = -1;
    else if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    else result.exit_status = 128 + WTERMSIG(status);
    if (result.error_output.size() > kMaxErrorOutput) result.error_output.resize(kMaxErrorOutput);
    return result;
}

}  // namespace qel::builtin
