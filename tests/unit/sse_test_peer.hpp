// Helpers for the SSE transport tests: Node peers as child processes, free ports, and running a
// coroutine on its own event loop with a deadline.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/mcp/transport.hpp"
#include "service_process.hpp"

extern char** environ;

namespace qel::mcp::testing {

using namespace std::chrono_literals;

inline std::string peers_dir() { return qel::test::peers_dir().string(); }

// A Node process whose standard output we read; killed and reaped when the object goes.
class NodePeer {
   public:
    explicit NodePeer(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env = {}) {
        std::string node = find_on_path("node");
        std::vector<std::string> args{node};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
        env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that crashes must not leave its peers running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(pipe_ends[1], STDOUT_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        out_ = pipe_ends[0];
        if (pid_ < 0) {
            close(out_);
            throw std::runtime_error("cannot start node");
        }
    }
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;
    ~NodePeer() {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    // The next line of the peer's standard output, or nullopt at its end or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t got = read(out_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

   private:
    static std::string find_on_path(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        throw std::runtime_error(name + " not found on PATH");
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// A peer script of ours that prints its port as its first line.
struct ScriptPeer {
    ScriptPeer(const std::string& script, const std::vector<std::string>& arguments) : process(with_script(script, arguments)) {
        auto line = process.read_line();
        if (!line) throw std::runtime_error(script + " did not report its port");
        port = std::stoi(*line);
    }
    static std::vector<std::string> with_script(const std::string& script, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), peers_dir() + "/" + script);
        return arguments;
    }
    std::string url(const std::string& path = "/sse", const std::string& scheme = "http",
                    const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }

    NodePeer process;
    int port = 0;
};

// A port on 127.0.0.1 that nothing listens on (at the moment of asking).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Waits until something accepts connections on 127.0.0.1:port.
inline bool wait_until_listening(int port, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Runs `body` on a fresh event loop; fails the test if it does not finish within `limit` or lets
// an exception escape.
inline void run_with_deadline(const std::function<awaitable<void>(asio::any_io_executor)>& body,
                              std::chrono::seconds limit = 30s) {
    asio::io_context io;
    bool finished = false;
    std::exception_ptr escaped;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr error) {
        finished = true;
        escaped = error;
    });
    io.run_for(limit);
    EXPECT_TRUE(finished) << "did not finish within " << limit.count() << " seconds";
    if (escaped) {
        try {
            std::rethrow_exception(escaped);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "exception escaped: " << error.what();
        }
    }
}

// The TransportError message of an operation, "" when it succeeded; other exceptions are marked.
template <class T>
awaitable<std::string> failure_of(awaitable<T> operation) {
    try {
        co_await std::move(operation);
        co_return "";
    } catch (const TransportError& error) {
        co_return error.what();
    } catch (const std::exception& error) {
        co_return std::string("not a TransportError: ") + error.what();
    }
}

}  // namespace qel::mcp::testing
