// The stdio transport against real child processes: start-up, framing, the end of the child, and
// the close sequence leaving no process behind.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cgroup_place.hpp"
#include "files.hpp"
#include "host_log_capture.hpp"
#include "mcp_test_helpers.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/proc/proc_file.hpp"
#include "platform/proc/server_cgroups.hpp"
#include "transport_text.hpp"

namespace qel::mcp {
namespace {

using namespace ::testing;
using namespace ::qel::mcp::testing;

const std::map<std::string, std::string> kPlainEnvironment = {{"PATH", "/usr/bin:/bin"}};

// Receives until the end; the lines, and the end's failure text ("" for a plain end).
awaitable<std::pair<std::vector<std::string>, std::string>> receive_all(Transport& transport) {
    std::vector<std::string> lines;
    std::string failure;
    try {
        while (auto line = co_await test::receive_text(transport)) lines.push_back(*line);
    } catch (const TransportError& e) {
        failure = e.what();
    }
    co_return std::make_pair(lines, failure);
}

// Sends initialize and waits for its answer, so that the server has installed its handlers.
awaitable<void> handshake(Transport& transport) {
    co_await transport.send(test::outgoing(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"));
    for (;;) {
        auto line = co_await test::receive_text(transport);
        if (!line) throw std::runtime_error("the server ended before answering initialize");
        if (json::parse(*line).value("id", json()) == json(0)) co_return;
    }
}

class StdioTransportTest : public AsyncTest {
   protected:
    awaitable<std::shared_ptr<Transport>> open(std::string command, std::vector<std::string> args,
                                               std::map<std::string, std::string> environment = kPlainEnvironment,
                                               StdioLimits limits = {}) {
        auto executor = co_await asio::this_coro::executor;
        co_return co_await open_stdio_transport(executor, std::move(command), std::move(args), std::move(environment),
                                                "probe", limits);
    }
};

TEST_F(StdioTransportTest, GivesTheChildExactlyItsEnvironmentAndLiteralArguments) {
    std::vector<std::string> env_lines, printf_lines;
    const std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"},
                                                            {"QEL_LITERAL", "$HOME `id` 'q' \"d\" *"}};
    auto error = run([&]() -> awaitable<void> {
        auto env = co_await open("env", std::vector<std::string>(), environment);
        env_lines = (co_await receive_all(*env)).first;
        co_await env->close();
        const std::vector<std::string> args = {"%s\\n", "$HOME", "a b", "*", ";exit 3"};
        auto printer = co_await open("printf", args);
        printf_lines = (co_await receive_all(*printer)).first;
        co_await printer->close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(env_lines, UnorderedElementsAre("PATH=/usr/bin:/bin", "QEL_LITERAL=$HOME `id` 'q' \"d\" *"));
    EXPECT_THAT(printf_lines, ElementsAre("$HOME", "a b", "*", ";exit 3"));
}

TEST_F(StdioTransportTest, LooksTheCommandUpOnTheChildsOwnPath) {
    auto directory = std::filesystem::temp_directory_path() / ("qel-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto tool = directory / "qel-probe-tool";
    std::ofstream(tool) << "#!/bin/sh\necho found-on-child-path\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // Our own PATH knows the tool; only the child's PATH may count.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (directory.string() + ":" + saved_path).c_str(), 1);

    std::vector<std::string> lines;
    std::string not_found, missing_file;
    auto error = run([&]() -> awaitable<void> {
        const std::map<std::string, std::string> environment = {
            {"PATH", "/nonexistent:" + directory.string() + ":/usr/bin:/bin"}};
        auto found = co_await open("qel-probe-tool", std::vector<std::string>(), environment);
        lines = (co_await receive_all(*found)).first;
        co_await found->close();
        try {
            co_await open("qel-probe-tool", std::vector<std::string>());
        } catch (const TransportError& e) {
            not_found = e.what();
        }
        try {
            co_await open("/nonexistent/qel-server", std::vector<std::string>());
        } catch (const TransportError& e) {
            missing_file = e.what();
        }
    }());
    ::setenv("PATH", saved_path.c_str(), 1);
    std::filesystem::remove_all(directory);
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(lines, ElementsAre("found-on-child-path"));
    EXPECT_EQ(not_found, "Failed to start process \"qel-probe-tool\": command not found");
    EXPECT_THAT(missing_file, StartsWith("Failed to start process \"/nonexistent/qel-server\": "));
}

awaitable<void> send_counting(std::shared_ptr<Transport> transport, std::string message, int& finished, int& failed,
                              std::string& first_failure) {
    try {
        co_await transport->send(test::outgoing(std::move(message)));
    } catch (const TransportError& e) {
        ++failed;
        if (first_failure.empty()) first_failure = e.what();
    }
    ++finished;
}

// A server that never reads its input: what we queue for it is bounded, and past the bound the
// conversation ends for everyone waiting (the queued messages, the reader) and for later sends.
TEST_F(StdioTransportTest, StdioAServerThatDoesNotReadItsInputIsCutOffAtTheBound) {
    StdioLimits limits;
    limits.max_queued_input_bytes = 256 * 1024;
    limits.close_step = 200ms;
    constexpr int kSends = 2000;
    int finished = 0, failed = 0;
    std::string first_failure, end_failure, later_failure;
    std::size_t queued_at_end = 0;
    // (Literals stay outside the coroutine: g++ 12 cannot keep an array in its frame.)
    const std::vector<std::string> sleep_args = {"1000"};
    const std::string message = R"({"jsonrpc":"2.0","id":1,"result":{"roots":[]},"pad":")" + std::string(1000, 'p') + "\"}";
    const std::string command = "sleep", small = "{}";
    auto error = run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto silent = co_await open(command, sleep_args, kPlainEnvironment, limits);
        // In batches, so that the writer fills the pipe and blocks while more keeps coming.
        asio::steady_timer pause{executor};
        for (int i = 0; i < kSends; ++i) {
            asio::co_spawn(executor, send_counting(silent, message, finished, failed, first_failure), asio::detached);
            if (i % 50 == 49) {
                pause.expires_after(5ms);
                co_await pause.async_wait(use_nothrow_awaitable);
            }
        }
        end_failure = (co_await receive_all(*silent)).second;
        asio::steady_timer settle{executor};
        while (finished < kSends) {
            settle.expires_after(10ms);
            co_await settle.async_wait(use_nothrow_awaitable);
        }
        try {
            co_await silent->send(test::outgoing(small));
        } catch (const TransportError& e) {
            later_failure = e.what();
        }
        queued_at_end = static_cast<std::size_t>(finished - failed);
        co_await silent->close();
    }());
    ASSERT_EQ(message_of(error), "");
    const std::string expected = "the server does not read its input: more than 262144 bytes wait to be written to it";
    EXPECT_EQ(end_failure, expected);
    EXPECT_EQ(first_failure, expected);
    EXPECT_EQ(later_failure, expected);
    // Only what fit into the pipe was ever written; everything else failed instead of piling up.
    EXPECT_EQ(finished, kSends);
    EXPECT_LT(queued_at_end, 200u);
}

TEST_F(StdioTransportTest, StdioCommandsAreNeverTakenFromTheWorkingDirectory) {
    const auto here = std::filesystem::current_path();
    const auto planted = here / ("qel-planted-" + std::to_string(::getpid()));
    std::ofstream(planted) << "#!/bin/sh\necho planted\n";
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    const std::string name = planted.filename().string();
    std::vector<std::string> outcomes;
    std::vector<std::map<std::string, std::string>> environments;
    for (const char* path : {"", ":", "/usr/bin:", ":/usr/bin", "/usr/bin::/bin"}) environments.push_back({{"PATH", path}});
    auto error = run([&]() -> awaitable<void> {
        for (const auto& environment : environments) {
            try {
                auto transport = co_await open(name, std::vector<std::string>(), environment);
                outcomes.push_back(environment.at("PATH") + " ran it");
                co_await transport->close();
            } catch (const TransportError& e) {
                outcomes.push_back(e.what());
            }
        }
    }());
    std::filesystem::remove(planted);
    ASSERT_EQ(message_of(error), "");
    for (const auto& outcome : outcomes)
        EXPECT_EQ(outcome, "Failed to start process \"" + name + "\": command not found");
}

TEST_F(StdioTransportTest, EndsWhenTheChildExitsEvenIfItsChildHoldsStdout) {
    std::pair<std::vector<std::string>, std::string> received;
    int group = -1;
    std::vector<int> left_after_exit, left_after_close;
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {"-c", "sleep 1000 & printf '{\"last\":1}\\n'; exit 5"};
        auto transport = co_await open("sh", args);
        group = stdio_process_group(*transport);
        received = co_await receive_all(*transport);
        left_after_exit = process_group_members(group);
        co_await transport->close();
        left_after_close = process_group_members(group);
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(received.first, ElementsAre("{\"last\":1}"));
    EXPECT_EQ(received.second, "the server process exited with status 5");
    EXPECT_EQ(left_after_exit.size(), 1u) << "the sleep should still hold stdout when receive() ends";
    EXPECT_THAT(left_after_close, IsEmpty());
}

TEST_F(StdioTransportTest, DeliversWhatTheChildWroteBeforeItExited) {
    std::pair<std::vector<std::string>, std::string> received;
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {"one\\r\\ntwo\\n\\nthree"};
        auto transport = co_await open("printf", args);
        received = co_await receive_all(*transport);
        co_await transport->close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(received.first, ElementsAre("one", "two", "three"));
}

// A notification of exactly `length` bytes.
std::string message_of_length(int length) {
    return R"({"jsonrpc":"2.0","method":")" + std::string(static_cast<std::size_t>(length) - 29, '0') + R"("})";
}

TEST_F(StdioTransportTest, FailsTheConnectionOnALineOverTheBound) {
    struct Case {
        int length;
        bool delivered;
    };
    for (const Case c : {Case{1024, true}, Case{1025, false}}) {
        std::pair<std::vector<std::string>, std::string> received;
        int group = -1;
        auto error = run([&]() -> awaitable<void> {
            const std::string script = "printf '{\"before\":1}\\n'; printf '" + message_of_length(c.length) +
                                       "\\n'; printf '{}\\n'; sleep 1000";
            const std::vector<std::string> args = {"-c", script};
            auto transport = co_await open("sh", args, kPlainEnvironment, StdioLimits{1024});
            group = stdio_process_group(*transport);
            if (c.delivered) {
                for (int i = 0; i < 3; ++i) received.first.push_back(*co_await test::receive_text(*transport));
            } else {
                received = co_await receive_all(*transport);
            }
            co_await transport->close();
        }());
        ASSERT_EQ(message_of(error), "") << c.length;
        EXPECT_EQ(received.first.front(), "{\"before\":1}") << c.length;
        if (c.delivered) {
            EXPECT_EQ(received.first.at(1), message_of_length(c.length));
            EXPECT_EQ(received.first.at(2), "{}");
        } else {
            EXPECT_THAT(received.first, SizeIs(1));
            EXPECT_EQ(received.second, "a message from the server is larger than 1024 bytes");
        }
        EXPECT_THAT(process_group_members(group), IsEmpty()) << c.length;
    }
}

// A message is written at once when the pipe takes it; one larger than the pipe is finished by the
// writer, and a message sent meanwhile must wait behind it rather than cut into it.
TEST_F(StdioTransportTest, AMessageLargerThanThePipeKeepsItsPlaceBeforeTheNext) {
    // (JSON-RPC messages: what the transport hands on is decoded.)
    const std::string large = R"({"jsonrpc":"2.0","method":"x","params":{"p":")" + std::string(1 << 20, 'x') + R"("}})";
    const std::string small = R"({"jsonrpc":"2.0","method":"small"})";
    std::vector<std::string> lines;
    auto error = run([&]() -> awaitable<void> {
        auto transport = co_await open("cat", std::vector<std::string>());
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, transport->send(test::outgoing(large)), asio::detached);
        co_await transport->send(test::outgoing(small));
        while (lines.size() < 2) {
            auto line = co_await test::receive_text(*transport);
            if (!line) break;
            lines.push_back(std::move(*line));
        }
        co_await transport->close();
    }());
    ASSERT_EQ(message_of(error), "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), large.size());
    EXPECT_EQ(lines[0], large);
    EXPECT_EQ(lines[1], small);
}

TEST_F(StdioTransportTest, WritingToADeadChildFailsInsteadOfKillingUs) {
    std::string failure;
    auto error = run([&]() -> awaitable<void> {
        auto transport = co_await open("true", std::vector<std::string>());
        co_await receive_all(*transport);
        try {
            // The first write may still fit into the pipe; the broken pipe shows by the second.
            for (int i = 0; i < 2; ++i) co_await transport->send(test::outgoing("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}"));
        } catch (const TransportError& e) {
            failure = e.what();
        }
        co_await transport->close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(failure, HasSubstr("writing to the server process failed"));
}

TEST_F(StdioTransportTest, CloseLeavesNoProcessInTheGroup) {
    struct Case {
        const char* mode;
        std::vector<std::string> expected_logs;
        std::vector<std::string> unexpected_logs;
    };
    const Case cases[] = {
        {"normal", {"probe: stdio transport closed"}, {"sending SIGTERM", "sending SIGKILL"}},
        {"linger", {"did not exit after its input was closed, sending SIGTERM"}, {"sending SIGKILL"}},
        {"stubborn", {"ignored SIGTERM, sending SIGKILL", "probe stderr: fault-server: ignoring SIGTERM"}, {}},
        {"leave-child", {"processes left in group"}, {"ignored SIGTERM"}},
    };
    for (const auto& c : cases) {
        ::qel::testing::LogCapture logs;
        int group = -1;
        std::vector<int> before, after;
        auto error = run([&]() -> awaitable<void> {
            const std::vector<std::string> args = {fault_server(), c.mode};
            auto transport = co_await open("node", args, our_environment());
            group = stdio_process_group(*transport);
            co_await handshake(*transport);
            before = process_group_members(group);
            co_await transport->close();
            after = process_group_members(group);
        }());
        ASSERT_EQ(message_of(error), "") << c.mode;
        EXPECT_THAT(before, Not(IsEmpty())) << c.mode;
        EXPECT_THAT(after, IsEmpty()) << c.mode;
        std::string all;
        for (const auto& record : logs.records()) all += record.message + "\n";
        for (const auto& text : c.expected_logs) EXPECT_THAT(all, HasSubstr(text)) << c.mode;
        for (const auto& text : c.unexpected_logs) EXPECT_THAT(all, Not(HasSubstr(text))) << c.mode;
    }
}

TEST_F(StdioTransportTest, CloseFinishesForACancelledCallerAndWhenCalledTwice) {
    int group = -1;
    int closes_finished = 0;
    std::shared_ptr<Transport> transport;
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {fault_server(), "linger"};
        transport = co_await open("node", args, our_environment());
        group = stdio_process_group(*transport);
        co_await handshake(*transport);
    }());
    ASSERT_EQ(message_of(error), "");

    // A caller that was cancelled before its close, and is cancelled again during it.
    asio::cancellation_signal cancel;
    bool first_done = false;
    std::exception_ptr first_error;
    // Named, so that its captures outlive the coroutine.
    auto cancelled_closer = [&]() -> awaitable<void> {
        asio::steady_timer forever{io, asio::steady_timer::time_point::max()};
        co_await forever.async_wait(use_nothrow_awaitable);  // ends by the cancellation
        // Asio refuses any co_await in a cancelled coroutine; clean-up code resets first.
        co_await asio::this_coro::reset_cancellation_state();
        co_await transport->close();
        ++closes_finished;
    };
    asio::co_spawn(io, cancelled_closer(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       first_error = e;
                       first_done = true;
                   }));
    settle(50ms);
    cancel.emit(asio::cancellation_type::terminal);
    settle(100ms);
    cancel.emit(asio::cancellation_type::terminal);  // once more, while closing
    error = run([&]() -> awaitable<void> {
        co_await transport->close();  // a second close waits for the first one's end
        ++closes_finished;
    }());
    ASSERT_EQ(message_of(error), "");
    settle(200ms);
    EXPECT_TRUE(first_done);
    EXPECT_EQ(message_of(first_error), "");
    EXPECT_EQ(closes_finished, 2);
    EXPECT_THAT(process_group_members(group), IsEmpty());
}

TEST_F(StdioTransportTest, AFloodOnStderrNeverBlocksTheChild) {
    ::qel::testing::LogCapture logs;
    auto error = run([&]() -> awaitable<void> {
        // 4 MiB written before the server even reads its input: it blocks unless we keep reading.
        const std::vector<std::string> args = {fault_server(), "stderr-flood", std::to_string(4 << 20)};
        auto transport = co_await open("node", args, our_environment());
        co_await handshake(*transport);
        co_await transport->close();
    }());
    ASSERT_EQ(message_of(error), "");
    // Every line was read, but only the first ones of the minute reach the log; the end of the
    // stream says how many did not.
    const auto relayed = logs.count("probe stderr: " + std::string(99, 'x'));
    EXPECT_EQ(relayed, limits::stderr_lines_per_window);
    std::size_t suppressed = 0;
    for (const auto& text : logs.messages("client"))
        if (text.starts_with("Suppressed ") && text.ends_with(" s: probe"))
            suppressed = std::stoul(text.substr(std::string("Suppressed ").size()));
    const std::size_t lines = ((4u << 20) + 99u) / 100u;
    EXPECT_EQ(relayed + suppressed, lines);
}

// One line of a megabyte is one log line of a bounded length.
TEST_F(StdioTransportTest, ALongStderrLineIsCut) {
    ::qel::testing::LogCapture logs;
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {"-c",
                                               "head -c 1048576 /dev/zero | tr '\\0' y >&2; echo >&2; echo short >&2"};
        auto transport = co_await open("sh", args);
        try {
            co_await test::receive_text(*transport);  // until it has exited
        } catch (const TransportError&) {
        }
        co_await transport->close();
    }());
    EXPECT_EQ(message_of(error), "");
    const std::string cut = std::string(limits::stderr_line_bytes, 'y') + " ... [cut: 1048576 bytes in all]";
    EXPECT_EQ(logs.count("probe stderr: " + cut), 1u);
    EXPECT_EQ(logs.count("probe stderr: short"), 1u);
    const auto messages = logs.messages("client");
    const auto relayed = [](const std::string& m) { return m.starts_with("probe stderr: "); };
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), relayed), 2);
}

TEST_F(StdioTransportTest, DroppingTheTransportWithoutCloseStillEndsTheChild) {
    int group = -1;
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {"1000"};
        auto transport = co_await open("sleep", args);
        group = stdio_process_group(*transport);
    }());
    ASSERT_EQ(message_of(error), "");
    settle(2s);
    EXPECT_THAT(process_group_members(group), IsEmpty());
}

// Whether the process has ended (a zombie has, whoever reaps it).
bool has_ended(int pid) {
    const auto stat = proc::read_process_stat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Where the service was given a cgroup to divide, a daemon that a server started in a session of
// its own (out of the server's process group) ends with the server.
TEST_F(StdioTransportTest, ADaemonOutsideTheGroupEndsWithTheServersCgroup) {
    const auto parent = test::cgroup_test_parent();
    if (!parent) GTEST_SKIP() << "no cgroup v2 hierarchy of ours here (root, or a delegated cgroup)";
    const auto root = *parent / ("qel-test-" + std::to_string(::getpid()));
    if (::mkdir(root.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup here: " << std::strerror(errno);
    struct Restore {
        std::filesystem::path root;
        ~Restore() {
            proc::set_server_cgroup_root(std::nullopt);
            ::rmdir(root.c_str());
        }
    } restore{root};
    proc::set_server_cgroup_root(root);

    test::TempDir dir;
    const auto pid_file = dir / "daemon.pid";
    int daemon = 0;
    const auto cgroups = [&root] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root)) count += entry.is_directory() ? 1 : 0;
        return count;
    };
    std::size_t cgroups_while_running = 0;
    auto error = run([&]() -> awaitable<void> {
        const std::string script = "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + pid_file.string() +
                                   "' </dev/null >/dev/null 2>&1 & read line";
        const std::vector<std::string> args = {"-c", script};
        auto transport = co_await open("sh", args);
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer{executor};
        for (int i = 0; i < 500 && daemon == 0; ++i) {
            timer.expires_after(20ms);
            co_await timer.async_wait(use_awaitable);
            std::ifstream in(pid_file);
            in >> daemon;
        }
        cgroups_while_running = cgroups();
        co_await transport->close();
    }());
    ASSERT_EQ(message_of(error), "");
    ASSERT_GT(daemon, 0) << "the daemon did not start";
    EXPECT_EQ(cgroups_while_running, 1u);
    EXPECT_TRUE(has_ended(daemon)) << "the daemon outlived its server";
    EXPECT_EQ(cgroups(), 0u) << "the server's cgroup was left behind";
    if (!has_ended(daemon)) ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace qel::mcp
