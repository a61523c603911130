// The connection worker: its commands, answers, messages and log lines, its time limits, and that
// however it ends, what it opened is closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/stdio_entry.hpp"
#include "client/task_manager.hpp"
#include "host_log_capture.hpp"
#include "mcp_test_helpers.hpp"
#include "platform/log/log_text.hpp"
#include "util/error_utils.hpp"

namespace qel {
namespace {

using namespace ::testing;
using namespace ::qel::mcp::testing;
using ::qel::testing::LogCapture;

// The position of the first log message containing `text`, or -1.
long position_of(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

TEST(TaskManagerFormats, PrintNumbersAndListsAsTheLogLinesShowThem) {
    const std::pair<double, const char*> seconds[] = {{30.0, "30.0"}, {5.0, "5.0"},   {60, "60.0"},
                                                      {0.5, "0.5"},   {0.25, "0.25"}, {1e16, "1e+16"}};
    for (const auto& [value, text] : seconds) EXPECT_EQ(log::format_seconds(value), text);
    EXPECT_EQ(log::format_text_list({}), "[]");
    EXPECT_EQ(log::format_text_list({"echo", "add"}), "['echo', 'add']");
    EXPECT_EQ(log::format_text_list({"it's"}), "[\"it's\"]");
    EXPECT_EQ(log::format_text_list({"a\\b", "q'\""}), "['a\\\\b', 'q\\'\"']");
}

TEST(TaskManagerEntries, ReadsALocalServerEntry) {
    const std::vector<std::pair<std::string, std::string>> base = {{"PATH", "/usr/bin"}, {"HOME", "/home/u"}};
    struct Case {
        const char* name;
        const char* entry;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"command only", R"({"command":"uvx"})", {}, base, ""},
        {"args and env laid over", R"({"command":"uvx","args":["a b","$HOME"],"env":{"HOME":"$HOME/x","NEW":"1"}})",
         {"a b", "$HOME"}, {{"PATH", "/usr/bin"}, {"HOME", "$HOME/x"}, {"NEW", "1"}}, ""},
        {"empty lists", R"({"command":"uvx","args":[],"env":{}})", {}, base, ""},
        {"no command", R"({"args":[]})", {}, {}, "The server entry has neither a \"url\" nor a \"command\" member"},
        {"command not text", R"({"command":5})", {}, {}, "The \"command\" member of the server entry must be a string, not number"},
        {"args null", R"({"command":"uvx","args":null})", {}, {},
         "The \"args\" member of the server entry must be a list of strings, not null"},
        {"env null", R"({"command":"uvx","env":null})", {}, {},
         "The \"env\" member of the server entry must be an object of strings, not null"},
        {"args with a number", R"({"command":"uvx","args":["a",1]})", {}, {},
         "The \"args\" member of the server entry must be a list of strings; it holds a number"},
        {"env with a number", R"({"command":"uvx","env":{"PORT":8080}})", {}, {},
         "The \"env\" member of the server entry must map names to strings; \"PORT\" is a number"},
    };
    for (const auto& c : cases) {
        std::string failure;
        StdioLaunch launch;
        try {
            launch = read_stdio_launch(json::parse(c.entry), base);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        if (!c.failure.empty()) continue;
        EXPECT_EQ(launch.command, "uvx") << c.name;
        EXPECT_EQ(launch.args, c.args) << c.name;
        EXPECT_EQ(launch.environment, c.environment) << c.name;
    }
}

TEST(CleanupStack, ClosesInReverseOrderAndReportsEveryFailure) {
    struct Case {
        std::vector<const char*> failing;  // closers that fail, by name
        std::string failure;
    };
    const Case cases[] = {{{}, ""}, {{"session"}, "session broke"}, {{"transport", "session"}, "session broke; transport broke"}};
    for (const auto& c : cases) {
        asio::io_context io;
        std::vector<std::string> closed;
        CleanupStack stack;
        for (const char* name : {"transport", "session"}) {
            const bool fails = std::find_if(c.failing.begin(), c.failing.end(),
                                            [&](const char* f) { return std::string(f) == name; }) != c.failing.end();
            stack.push([&closed, name, fails]() -> awaitable<void> {
                closed.push_back(name);
                if (fails) throw std::runtime_error(std::string(name) + " broke");
                co_return;
            });
        }
        std::string failure = "not finished";
        asio::co_spawn(io, stack.close(), [&](std::exception_ptr e) { failure = e ? extract_useful_errors(e) : ""; });
        io.run_for(std::chrono::seconds(5));
        EXPECT_EQ(closed, (std::vector<std::string>{"session", "transport"}));
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(stack.size(), 0u);
    }
}

class TaskManagerTest : public AsyncTest {
   protected:
    std::shared_ptr<TaskManager> make(TaskManager::Limits limits = {}) {
        return std::make_shared<TaskManager>(io.get_executor(), "probe", limits);
    }

    static json connect_data(json server_info) {
        json data = json::object();
        data["name"] = "probe";
        data["server_info"] = std::move(server_info);
        return data;
    }

    // The failure text of one command, "" when it succeeded.
    static awaitable<std::string> failure_of(std::shared_ptr<TaskManager> worker, std::string command, json data = json(),
                                             std::optional<double> timeout = std::nullopt) {
        try {
            co_await worker->execute_command(std::move(command), std::move(data), timeout);
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return std::string();
    }
};

TEST_F(TaskManagerTest, AnswersEveryCommandAndKeepsRunningAfterFailures) {
    LogCapture logs;
    auto worker = make();
    struct Step {
        const char* command;
        json server_info;
        std::string failure;
        bool running_after;
    };
    const std::vector<Step> steps = {
        {"BOGUS", json(), "Unknown command: BOGUS", true},
        {"CONNECT", json::object(), "The server entry has neither a \"url\" nor a \"command\" member", true},
        {"CONNECT", json::parse(R"({"command":"node","args":null})"),
         "The \"args\" member of the server entry must be a list of strings, not null", true},
        {"CONNECT", json::parse(R"({"command":"qel-no-such-command"})"),
         "Failed to start process \"qel-no-such-command\": command not found", true},
        {"connect", json(), "Unknown command: connect", true},
    };
    std::string before_start, after_cleanup;
    std::vector<std::string> failures;
    std::vector<bool> running;
    TaskResult cleanup_result;
    auto error = run([&]() -> awaitable<void> {
        before_start = co_await failure_of(worker, "CLEANUP");
        co_await worker->start();
        for (const auto& step : steps) {
            json data = step.server_info.is_null() ? json() : connect_data(step.server_info);
            failures.push_back(co_await failure_of(worker, step.command, data));
            running.push_back(worker->is_running());
        }
        cleanup_result = co_await worker->execute_command("CLEANUP");
        after_cleanup = co_await failure_of(worker, "CLEANUP");
        co_await worker->stop();  // the worker has ended already: returns at once
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(before_start, "Task manager is not running");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(failures[i], steps[i].failure) << i;
        EXPECT_EQ(running[i], steps[i].running_after) << i;
    }
    ASSERT_TRUE(std::holds_alternative<bool>(cleanup_result));
    EXPECT_TRUE(std::get<bool>(cleanup_result));
    EXPECT_FALSE(worker->is_running());
    EXPECT_EQ(after_cleanup, "Task manager is not running");

    const auto lines = logs.messages("client");
    for (const char* expected :
         {"Started task worker for: probe", "Task worker started for: probe", "Connecting to MCP server: probe",
          "probe create client session failed: The server entry has neither a \"url\" nor a \"command\" member",
          "Error in task worker: The server entry has neither a \"url\" nor a \"command\" member",
          "Error in task worker: Failed to start process \"qel-no-such-command\": command not found",
          "Starting cleanup for: probe", "Closing exit stack", "Task worker stopped for: probe"})
        EXPECT_THAT(lines, Contains(expected));
    // An unknown command is answered, not a failure of the worker.
    EXPECT_THAT(lines, Not(Contains("Error in task worker: Unknown command: BOGUS")));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("did not stop gracefully"))));
}

TEST_F(TaskManagerTest, ConnectsWithTheEntrysEnvironmentAndCleanupEndsTheServer) {
    LogCapture logs;
    auto worker = make();
    json entry = fault_entry("normal");
    entry["env"] = json{{"QEL_SECRET_VALUE", "s3cr3t $HOME"}, {"HOME", "/literal/$USER"}};
    std::string secret, home;
    bool pinged = false;
    std::vector<int> children_before, children_after;
    auto error = run([&]() -> awaitable<void> {
        co_await worker->start();
        auto result = co_await worker->execute_command("CONNECT", connect_data(entry));
        auto session = std::get<ConnectResult>(result).session;
        co_await session->send_ping();
        pinged = true;
        const json ask_secret = {{"name", "QEL_SECRET_VALUE"}};
        secret = (co_await session->call_tool("env", ask_secret))["content"][0]["text"];
        const json ask_home = {{"name", "HOME"}};
        home = (co_await session->call_tool("env", ask_home))["content"][0]["text"];
        children_before = our_children();
        co_await worker->execute_command("CLEANUP");
        children_after = our_children();
        co_await worker->stop();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_TRUE(pinged);
    EXPECT_EQ(secret, "\"s3cr3t $HOME\"");
    EXPECT_EQ(home, "\"/literal/$USER\"");
    EXPECT_THAT(children_before, SizeIs(1));
    EXPECT_THAT(children_after, IsEmpty());

    const auto lines = logs.messages("client");
    const long using_stdio = position_of(lines, "Using stdio transport with command: node, args: ['");
    ASSERT_GE(using_stdio, 0);
    const auto& line = lines[using_stdio];
    EXPECT_THAT(line, HasSubstr("'normal'], env: ["));
    EXPECT_THAT(line, HasSubstr("'QEL_SECRET_VALUE'"));
    EXPECT_THAT(line, HasSubstr("'HOME'"));
    EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(line, Not(HasSubstr("/literal/")));
    EXPECT_GE(position_of(lines, "probe begin initialize client session."), 0);
    EXPECT_GE(position_of(lines, "probe client session initialized successfully. Result: {\"protocolVersion\":\"2025-11-25\""), 0);
}

TEST_F(TaskManagerTest, StopCancelsAWorkerThatDoesNotAnswerAndItStillCleansUp) {
    LogCapture logs;
    auto worker = make(TaskManager::Limits{0.3, limits::connect});
    std::string timed_out;
    std::vector<int> children_during, children_after;
    auto error = run([&]() -> awaitable<void> {
        co_await worker->start();
        // "sleep" never answers the handshake: the worker stays busy with this CONNECT.
        const json silent = connect_data(json::parse(R"({"command":"sleep","args":["1000"]})"));
        timed_out = co_await failure_of(worker, "CONNECT", silent, 0.5);
        children_during = our_children();
        co_await worker->stop();
        children_after = our_children();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(timed_out, "Timed out after 0.5 seconds");
    EXPECT_THAT(children_during, SizeIs(1));
    EXPECT_THAT(children_after, IsEmpty());
    EXPECT_FALSE(worker->is_running());
    EXPECT_FALSE(worker->has_live_worker());

    const auto lines = logs.messages("client");
    const long stopped = position_of(lines, "Task worker stopped for: probe");
    const long warned = position_of(lines, "Task worker for probe did not stop gracefully, cancelling");
    ASSERT_GE(stopped, 0);
    ASSERT_GE(warned, 0);
    EXPECT_LT(stopped, warned) << "the warning comes once the worker's clean-up has run";
    // The cancellation is expected: it is not reported as a failure.
    EXPECT_EQ(position_of(lines, "Error in task worker"), -1);
    EXPECT_EQ(position_of(lines, "create client session failed"), -1);
}

// Running out of time says why, as far as the server has shown it: silence, or a banner on its
// standard output and an error on its standard error (what an installer without network prints).
TEST_F(TaskManagerTest, ConnectGivesUpAtTheConnectLimitSaysWhyAndTheWorkerStaysUsable) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        const char* entry;
        std::string failure;
    };
    const Case cases[] = {
        {"silent", std::chrono::milliseconds(300), R"({"command":"sleep","args":["1000"]})",
         "Timed out after 0.3 seconds while connecting to probe: no answer to initialize"},
        // (Time enough for a shell to write its lines on a loaded machine.)
        {"talks besides MCP", std::chrono::milliseconds(1500),
         R"({"command":"sh","args":["-c","echo 'Listening on port 8080'; echo '{\"jsonrpc\": \"2.0\", \"method\": \"x\"}'; echo 'second banner'; echo 'npm error code EAI_AGAIN' >&2; echo 'npm error network request failed' >&2; while read -r line; do :; done"]})",
         "Timed out after 1.5 seconds while connecting to probe: no answer to initialize; the first line it wrote that "
         "was not JSON: \"Listening on port 8080\"; its last line of standard error: \"npm error network request failed\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto worker = make(TaskManager::Limits{limits::worker_stop_seconds, c.limit});
        std::string failure;
        TaskResult cleaned;
        std::vector<int> children_after;
        auto error = run([&]() -> awaitable<void> {
            co_await worker->start();
            failure = co_await failure_of(worker, "CONNECT", connect_data(json::parse(c.entry)));
            cleaned = co_await worker->execute_command("CLEANUP");
            children_after = our_children();
            co_await worker->stop();
        }());
        ASSERT_EQ(message_of(error), "");
        EXPECT_EQ(failure, c.failure);
        EXPECT_TRUE(std::get<bool>(cleaned));
        EXPECT_THAT(children_after, IsEmpty());
        EXPECT_GE(position_of(logs.messages("client"), "probe client session initialization failed: " + c.failure), 0);
    }
}

// A command its sender stopped waiting for is still carried out, but its answer goes to nobody:
// the next command gets its own answer, not the late one.
TEST_F(TaskManagerTest, AnAbandonedCommandsLateAnswerIsDroppedNotHandedOn) {
    LogCapture logs;
    auto worker = make(TaskManager::Limits{limits::worker_stop_seconds, std::chrono::milliseconds(600)});
    std::string abandoned, next;
    auto error = run([&]() -> awaitable<void> {
        co_await worker->start();
        const json silent = connect_data(json::parse(R"({"command":"sleep","args":["1000"]})"));
        abandoned = co_await failure_of(worker, "CONNECT", silent, 0.1);
        next = co_await failure_of(worker, "BOGUS");
        co_await worker->stop();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(abandoned, "Timed out after 0.1 seconds");
    EXPECT_EQ(next, "Unknown command: BOGUS");
    EXPECT_THAT(logs.messages("client"), Contains("Dropping the late answer to CONNECT for probe: nobody waits for it"));
}

TEST_F(TaskManagerTest, AnInterruptCancelsWorkersAndTheirConnectionsClose) {
    auto worker = make();
    std::vector<int> children_before, children_after;
    auto error = run([&]() -> awaitable<void> {
        co_await worker->start();
        co_await worker->execute_command("CONNECT", connect_data(fault_entry("normal")));
        children_before = our_children();
        background_tasks().cancel_all();
        co_await background_tasks().join();
        children_after = our_children();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(children_before, SizeIs(1));
    EXPECT_THAT(children_after, IsEmpty());
    EXPECT_FALSE(worker->is_running());
}

}  // namespace
}  // namespace qel
