// Driving the built-in server: the real executable over its standard streams, or its session
// in-process against a made-up machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builtin/tools.hpp"
#include "platform/json.hpp"
#include "platform/mcp/server_session.hpp"

namespace qel::builtin_test {

using namespace std::chrono_literals;

// The executable with exactly `environment`, stdin and stdout on pipes, stderr inherited.
class BuiltinProcess {
   public:
    // The environment is taken by value because the envp pointers point into its strings, which
    // must live until execve. The argument and environment arrays are built before the fork, so
    // the child only has to call dup2, execve and _exit.
    explicit BuiltinProcess(std::vector<std::string> environment) {
        int in[2], out[2];
        // Close-on-exec drops the child's copies of all four ends at execve, while the dup2 copies
        // on 0 and 1 stay open. If the server kept the write end of its own input, it would never
        // see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = QEL_BUILTIN_SERVER_BINARY;
        char* argv[] = {program.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    BuiltinProcess(const BuiltinProcess&) = delete;
    BuiltinProcess& operator=(const BuiltinProcess&) = delete;
    ~BuiltinProcess() {
        // A process that finish() has already waited for is left alone, since its pid may by then
        // belong to another process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }

    // A pipe may accept only part of the bytes, so the loop goes on from where the last write
    // stopped. The method returns void because ASSERT_GT leaves it with a bare return.
    void send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << "the server stopped reading";
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const json& message) { send_raw(message.dump() + "\n"); }

    // The next line of output, or std::nullopt when none comes within `limit` or output ended.
    std::optional<std::string> receive_line(std::chrono::milliseconds limit = 20s) {
        // The deadline is fixed once, so output that trickles in without a newline can't extend
        // the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before reading, because one read may bring several lines:
            // after "a\nb\n" this call returns "a" and the next returns "b" without touching the
            // pipe.
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd watch{stdout_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, and the deadline check above
            // decides whether to give up.
            if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    json receive() {
        auto line = receive_line();
        // A missing answer becomes a plain JSON string, so the caller's comparison fails with
        // readable text instead of an exception.
        if (!line) return json("no answer");
        return json::parse(*line);
    }

    // Ids count up from 1, but the next line of output is taken as the answer without comparing
    // ids. This fits one request at a time with nothing else waiting to be read.
    json request(const std::string& method, json params = json::object()) {
        send({{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", method}, {"params", std::move(params)}});
        return receive();
    }

    // The tools/call result of `tool`.
    json call(const std::string& tool, json arguments = json::object()) {
        json reply = request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
        // A protocol error has no "result" member, so the whole reply is returned and the error
        // stays visible.
        return reply.value("result", reply);
    }

    // Ends input and waits for the exit status (-1 if it does not end within the bound).
    int finish() {
        ::close(stdin_);
        // The destructor closes any descriptor that isn't negative, so this keeps it from closing
        // the same number twice.
        stdin_ = -1;
        // 1000 rounds of 20 ms bound the wait to about 20 seconds.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                // Death by a signal is reported as 128 plus its number, as shells do, so SIGKILL
                // (9) gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20000);
        }
        // The process is still unreaped here, so the destructor will kill it.
        return -1;
    }

    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    int next_id_ = 0;
};

// The session as the executable builds it, but for `environment`.
inline json call_tool(const builtin::Environment& environment, const std::string& tool, json arguments) {
    // Each call builds a new session and sends tools/call as its first message, without a
    // handshake, so no session state passes from one call to the next.
    mcp::ServerSession session(builtin::server_info(), builtin::make_tools(environment));
    json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    auto reply = session.handle_message(request.dump());
    if (!reply) return json("no answer");
    json message = json::parse(*reply);
    return message.value("result", message);
}

inline std::string text_of(const json& result) {
    // An answer without content, such as a protocol error or "no answer", is dumped whole so that
    // failure messages show what came back.
    if (!result.is_object() || !result.contains("content")) return result.dump();
    return result["content"][0].value("text", "");
}

}  // namespace qel::builtin_test
