// The SSE transport against real MCP servers: the reference server and one built with the SDK.
#include "platform/mcp/sse_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sse_test_peer.hpp"
#include "transport_text.hpp"

namespace qel::mcp {
namespace {

using namespace qel::mcp::testing;
using nlohmann::json;

const std::string initialize_request =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"sse-transport-test","version":"1"}}})";
const std::string initialized_notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string tool_call(int id, const std::string& tool, const json& arguments) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
}

// The answer to request `id`, skipping the server's notifications and requests.
awaitable<std::optional<json>> answer_to(Transport& transport, int id) {
    while (auto text = co_await test::receive_text(transport)) {
        json message = json::parse(*text);
        if (message.contains("id") && message["id"] == id && !message.contains("method")) co_return message;
    }
    co_return std::nullopt;
}

awaitable<std::shared_ptr<Transport>> initialized(asio::any_io_executor ex, const std::string& url) {
    auto transport = co_await open_sse_transport(ex, url);
    co_await transport->send(test::outgoing(initialize_request));
    auto answer = co_await answer_to(*transport, 1);
    EXPECT_TRUE(answer && (*answer)["result"].contains("protocolVersion")) << (answer ? answer->dump() : "stream ended");
    co_await transport->send(test::outgoing(initialized_notification));
    co_return transport;
}

TEST(SseTransportPeers, ReferenceServerAnswersInitializeAndPing) {
    int port = free_port();
    NodePeer server({peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "sse"},
                    {"PORT=" + std::to_string(port)});
    ASSERT_TRUE(wait_until_listening(port)) << "server-everything did not start";

    std::optional<json> initialize_answer, ping_answer;
    std::optional<std::string> after_close;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        // By name, so that the lookup is exercised too.
        auto transport = co_await open_sse_transport(ex, "http://localhost:" + std::to_string(port) + "/sse");
        co_await transport->send(test::outgoing(initialize_request));
        initialize_answer = co_await answer_to(*transport, 1);
        co_await transport->send(test::outgoing(initialized_notification));
        co_await transport->send(test::outgoing(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
        ping_answer = co_await answer_to(*transport, 2);
        co_await transport->close();
        after_close = co_await test::receive_text(*transport);
    });
    ASSERT_TRUE(initialize_answer);
    EXPECT_EQ((*initialize_answer)["jsonrpc"], "2.0");
    EXPECT_TRUE((*initialize_answer)["result"]["serverInfo"].contains("name")) << initialize_answer->dump();
    EXPECT_TRUE((*initialize_answer)["result"].contains("protocolVersion"));
    ASSERT_TRUE(ping_answer);
    EXPECT_EQ((*ping_answer)["result"], json::object());
    EXPECT_FALSE(after_close);
}

TEST(SseTransportPeers, SdkServerToolCallRoundTripAndCloseReleasesTheStream) {
    ScriptPeer server("sse-sdk-server.mjs", {});
    std::optional<json> answer;
    std::optional<std::string> received_after_close;
    std::string send_after_close;
    // Built outside the coroutine: g++ 12 miscompiles braced string initialisers inside one.
    const std::string call = tool_call(2, "echo", {{"text", "gr\u00fc\u00df dich \"quoted\"\n"}});
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await initialized(ex, server.url());
        co_await transport->send(test::outgoing(call));
        answer = co_await answer_to(*transport, 2);
        co_await transport->close();
        co_await transport->close();  // idempotent
        received_after_close = co_await test::receive_text(*transport);
        send_after_close = co_await failure_of(transport->send(test::outgoing(initialized_notification)));
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["content"][0]["text"], "gr\u00fc\u00df dich \"quoted\"\n");
    EXPECT_FALSE(received_after_close);
    EXPECT_EQ(send_after_close, "SSE transport is closed");
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

TEST(SseTransportPeers, StreamEndedByTheServerEndsReceiveAndLaterSends) {
    ScriptPeer server("sse-sdk-server.mjs", {});
    std::optional<json> answer;
    std::string send_after_end;
    const std::string end_stream_call = tool_call(2, "end_stream", json::object());
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await initialized(ex, server.url());
        co_await transport->send(test::outgoing(end_stream_call));
        answer = co_await answer_to(*transport, 2);  // the stream ends before any answer
        send_after_end = co_await failure_of(transport->send(test::outgoing(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")));
        co_await transport->close();
    });
    EXPECT_FALSE(answer);
    EXPECT_THAT(send_after_end, ::testing::HasSubstr("has ended"));
}

TEST(SseTransportPeers, Ipv6Literal) {
    ScriptPeer server("sse-sdk-server.mjs", {"::1"});
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await initialized(ex, server.url("/sse", "http", "[::1]"));
        co_await transport->close();
    });
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

TEST(SseTransportPeers, PendingReceiveEndsWhenClosed) {
    ScriptPeer server("sse-sdk-server.mjs", {});
    bool receive_finished = false;
    std::optional<std::string> received;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await open_sse_transport(ex, server.url());
        asio::co_spawn(ex, [&, transport]() -> awaitable<void> {
            received = co_await test::receive_text(*transport);
            receive_finished = true;
        }, asio::detached);
        asio::steady_timer let_it_wait{ex};
        let_it_wait.expires_after(50ms);
        co_await let_it_wait.async_wait(use_awaitable);
        co_await transport->close();
        while (!receive_finished) {
            let_it_wait.expires_after(10ms);
            co_await let_it_wait.async_wait(use_awaitable);
        }
    });
    EXPECT_TRUE(receive_finished);
    EXPECT_FALSE(received);
}

// A worker that is cancelled still closes its transport (after giving up its own cancellation,
// as every cleanup after a cancellation must).
TEST(SseTransportPeers, CloseCompletesInACancelledCoroutine) {
    ScriptPeer server("sse-sdk-server.mjs", {});
    enum class Step { started, cancelled, closed } step = Step::started;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        // Transports, like every I/O object, must not outlive their event loop.
        std::shared_ptr<Transport> transport = co_await open_sse_transport(ex, server.url());
        asio::cancellation_signal cancel;
        bool worker_done = false;
        asio::co_spawn(ex, [&]() -> awaitable<void> {
            try {
                co_await test::receive_text(*transport);  // cancelled while it waits
            } catch (const boost::system::system_error&) {
                step = Step::cancelled;
            }
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await transport->close();
            step = Step::closed;
        }, asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { worker_done = true; }));
        asio::steady_timer timer{ex};
        timer.expires_after(50ms);
        co_await timer.async_wait(use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        while (!worker_done) {
            timer.expires_after(10ms);
            co_await timer.async_wait(use_awaitable);
        }
    });
    EXPECT_EQ(step, Step::closed);
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

TEST(SseTransportPeers, DestroyingAnOpenTransportReleasesTheStream) {
    ScriptPeer server("sse-sdk-server.mjs", {});
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await open_sse_transport(ex, server.url());
        transport.reset();
        asio::steady_timer timer{ex};
        timer.expires_after(50ms);  // lets the reader finish on its own
        co_await timer.async_wait(use_awaitable);
    });
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

TEST(SseTransportPeers, CancelledOpenLeavesNothingOpen) {
    ScriptPeer server("sse-fault-server.mjs", {"no-endpoint"});
    std::string outcome;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        asio::cancellation_signal cancel;
        bool done = false;
        asio::co_spawn(ex, open_sse_transport(ex, server.url()),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::shared_ptr<Transport>) {
                           done = true;
                           try {
                               if (error) std::rethrow_exception(error);
                               outcome = "opened";
                           } catch (const boost::system::system_error& e) {
                               outcome = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
                           } catch (const std::exception& e) {
                               outcome = e.what();
                           }
                       }));
        asio::steady_timer timer{ex};
        timer.expires_after(300ms);
        co_await timer.async_wait(use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        while (!done) {
            timer.expires_after(10ms);
            co_await timer.async_wait(use_awaitable);
        }
    });
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

}  // namespace
}  // namespace qel::mcp
