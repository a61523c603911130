// The client handle: connect, tools, cleanup, and the failures that reach its caller, against the
// reference server and SDK fault servers. Every test also checks that no server process is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "host_log_capture.hpp"
#include "mcp_test_helpers.hpp"
#include "platform/log/log_text.hpp"
#include "platform/async/with_timeout.hpp"

namespace qel {
namespace {

using namespace ::testing;
using namespace ::qel::mcp::testing;
using ::qel::testing::LogCapture;

// Turns a failed connect into its message and a successful one into an empty string, so tests can
// compare plain text. The name and entry are taken by value and live in the coroutine's frame, but
// the client is a reference and must outlive the wait.
awaitable<std::string> connect_failure(MCPClient& client, std::string name, json entry) {
    try {
        co_await client.connect_to_server(std::move(name), std::move(entry));
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::string();
}

class MCPClientTest : public AsyncTest {};

// Observations are collected inside the coroutine and checked after it, because the ASSERT macros
// use a plain return, which a coroutine doesn't allow.
TEST_F(MCPClientTest, ConnectsListsToolsAndCleansUp) {
    LogCapture logs;
    MCPClient client;
    std::vector<std::string> tool_names;
    std::vector<int> children_connected, children_after;
    bool pinged = false;
    // The lambda's captures live in the closure, not in the coroutine's frame. Calling it inside
    // the argument of run() keeps the closure alive until the whole expression ends.
    auto error = run([&]() -> awaitable<void> {
        co_await client.connect_to_server("everything", everything_entry());
        // The names are copied now because cleanup empties the client's tool list.
        for (const auto& tool : client.tools) tool_names.push_back(tool["name"]);
        co_await client.session->send_ping();
        pinged = true;
        children_connected = our_children();
        co_await client.cleanup();
        children_after = our_children();
        co_await client.cleanup();  // a second cleanup only warns
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_TRUE(pinged);
    EXPECT_THAT(tool_names, Contains("echo"));
    EXPECT_EQ(client.name, "everything");
    EXPECT_EQ(client.session, nullptr);
    EXPECT_THAT(client.tools, IsEmpty());
    EXPECT_THAT(children_connected, SizeIs(1));
    EXPECT_THAT(children_after, IsEmpty());

    const auto lines = logs.messages("client");
    EXPECT_THAT(lines, Contains("Connected to server: everything, available tools: " + log::format_text_list(tool_names)));
    EXPECT_THAT(lines, Contains("Try to cleanup client: everything"));
    // Exactly one warning shows that the first cleanup found the worker running and the second did
    // not.
    EXPECT_EQ(logs.count("task manager is not running and can not cleanup: everything"), 1u);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Error during cleanup"))));
}

TEST_F(MCPClientTest, AServerWithoutToolsHasAnEmptyList) {
    LogCapture logs;
    MCPClient client;
    auto error = run([&]() -> awaitable<void> {
        co_await client.connect_to_server("bare", fault_entry("no-tools"));
        co_await client.cleanup();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(logs.messages("client"), Contains("Connected to server: bare, available tools: []"));
    EXPECT_THAT(our_children(), IsEmpty());
}

// The cases fail at different stages: starting the process, waiting for the handshake, agreeing on
// a version and reading the entry itself. Each must give the caller the precise cause.
TEST_F(MCPClientTest, ConnectFailuresReachTheCallerAndTheWorkerWaitsForCleanup) {
    struct Case {
        const char* name;
        json entry;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"missing command", json{{"command", "qel-no-such-command"}, {"args", json::array()}},
         "Failed to start process \"qel-no-such-command\": command not found"},
        {"leaves before the handshake", fault_entry("exit-before-handshake"),
         "Connection closed: the server process exited with status 3; its last standard error: fault-server: leaving "
         "before the handshake"},
        {"unsupported protocol version", raw_entry("unsupported-version"),
         "Unsupported protocol version from the server: 1999-01-01"},
        {"neither url nor command", json{{"args", json::array()}},
         "The server entry has neither a \"url\" nor a \"command\" member"},
    };
    for (const auto& c : cases) {
        MCPClient client;
        std::string failure;
        bool running_after_failure = false;
        auto error = run([&]() -> awaitable<void> {
            failure = co_await connect_failure(client, c.name, c.entry);
            // Read before cleanup, because a failed connect leaves the worker running. A caller
            // therefore has to call cleanup after a failure as well.
            running_after_failure = client.task_manager() && client.task_manager()->is_running();
            co_await client.cleanup();
        }());
        ASSERT_EQ(message_of(error), "") << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_TRUE(running_after_failure) << c.name;
        EXPECT_FALSE(client.task_manager()->is_running()) << c.name;
        EXPECT_THAT(our_children(), IsEmpty()) << c.name;
    }
}

// The entry keeps its stdio command and gains a url, and the url must decide. Falling back to the
// command would show up as a stdio log line.
TEST_F(MCPClientTest, AnSseEntryUsesTheSseTransportEvenWithACommand) {
    LogCapture logs;
    MCPClient client;
    std::string failure;
    auto error = run([&]() -> awaitable<void> {
        // Port 9 (discard) on loopback: nobody listens, the connect fails at once.
        json entry = fault_entry("normal");
        entry["url"] = "http://127.0.0.1:9/sse";
        failure = co_await connect_failure(client, "remote", entry);
        co_await client.cleanup();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_FALSE(failure.empty());
    const auto lines = logs.messages("client");
    EXPECT_THAT(lines, Contains("Using SSE transport with URL: http://127.0.0.1:9/sse"));
    // The log must carry the same text that the caller received.
    EXPECT_THAT(lines, Contains("remote create client session failed: " + failure));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Using stdio transport"))));
    EXPECT_THAT(our_children(), IsEmpty());
}

// Covers both stages of giving up: cleanup waits 0.3 seconds for the busy worker, logs the
// timeout, then asks it to stop and cancels it after another 0.3 seconds. The short limits keep
// the test quick.
TEST_F(MCPClientTest, CleanupGivesUpOnABusyWorkerThenStopsIt) {
    LogCapture logs;
    MCPClient::Limits limits;
    limits.cleanup_seconds = 0.3;
    limits.worker.stop_seconds = 0.3;
    MCPClient client{limits};
    bool connect_timed_out = false;
    auto error = run([&]() -> awaitable<void> {
        // A server that never answers the handshake keeps the worker busy with CONNECT.
        const json silent = json::parse(R"({"command":"sleep","args":["1000"]})");
        try {
            // The timeout ends only the caller's wait. The worker still has the connect in hand,
            // which is why the cleanup below runs into its own limit.
            co_await with_timeout(client.connect_to_server("slow", silent), std::chrono::milliseconds(300));
        } catch (const TimeoutError&) {
            connect_timed_out = true;
        }
        co_await client.cleanup();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_TRUE(connect_timed_out);
    EXPECT_EQ(client.session, nullptr);
    EXPECT_FALSE(client.task_manager()->has_live_worker());
    EXPECT_THAT(our_children(), IsEmpty());
    const auto lines = logs.messages("client");
    EXPECT_THAT(lines, Contains("Error during cleanup: Timed out after 0.3 seconds"));
    EXPECT_THAT(lines, Contains("Task worker for slow did not stop gracefully, cancelling"));
}

// Cancelling a cleanup must not leave the server behind: the worker is stopped first, and only
// then does the caller see the cancellation.
TEST_F(MCPClientTest, ACancelledCleanupStillStopsTheWorkerThenPassesTheCancellationOn) {
    MCPClient client;
    // "linger" needs SIGTERM to leave, so the cleanup surely is still running when it is cancelled.
    auto error = run([&]() -> awaitable<void> { co_await client.connect_to_server("fault", fault_entry("linger")); }());
    ASSERT_EQ(message_of(error), "");
    ASSERT_THAT(our_children(), SizeIs(1));

    // Declared before the spawn because the signal has to outlive the operation bound to its slot,
    // just as the completion handler needs the two variables below.
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr outcome;
    asio::co_spawn(io, client.cleanup(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       outcome = e;
                       done = true;
                   }));
    // Lets the cleanup start and reach a wait, so that the signal arrives in the middle of it.
    settle(std::chrono::milliseconds(20));
    // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a
    // weaker type would have no effect.
    cancel.emit(asio::cancellation_type::terminal);
    // Allows up to 300 rounds of 100 ms, about 30 seconds, and ends as soon as the handler has
    // run.
    for (int i = 0; i < 300 && !done; ++i) settle(std::chrono::milliseconds(100));
    ASSERT_TRUE(done);
    EXPECT_THAT(message_of(outcome), HasSubstr("Operation canceled"));
    EXPECT_EQ(client.session, nullptr);
    EXPECT_FALSE(client.task_manager()->has_live_worker());
    EXPECT_THAT(our_children(), IsEmpty());
}

// The client is held by a pointer so that it can be destroyed while connected, without any call to
// cleanup.
TEST_F(MCPClientTest, DroppingAConnectedClientStillEndsItsServer) {
    auto client = std::make_unique<MCPClient>();
    auto error = run([&]() -> awaitable<void> { co_await client->connect_to_server("fault", fault_entry("normal")); }());
    ASSERT_EQ(message_of(error), "");
    ASSERT_THAT(our_children(), SizeIs(1));
    client.reset();
    // A destructor can't wait for a coroutine, so the shutdown goes on among the background tasks.
    // Joining them first keeps the child count below from being taken too early.
    error = run([]() -> awaitable<void> { co_await background_tasks().join(); }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_THAT(our_children(), IsEmpty());
}

}  // namespace
}  // namespace qel
