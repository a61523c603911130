// Streamable HTTP at MCP 2026-07-28 against real SDK servers: the modern probe (server/discover
// before anything else) and its legacy outcome, the headers every POST carries, the server's own
// error answers, cancellation by closing the answer stream, and the subscriptions/listen stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/mcp/client_capabilities.hpp"
#include "platform/mcp/modern/protocol.hpp"
#include "platform/mcp/modern/request_shape.hpp"
#include "platform/mcp/modern/subscriptions.hpp"
#include "platform/mcp/remote_transport.hpp"
#include "platform/mcp/session.hpp"
#include "sse_test_peer.hpp"
#include "transport_text.hpp"

namespace qel::mcp {
namespace {

using namespace qel::mcp::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;

const std::string version(modern::protocol_version);

// A request as the session makes it at the modern version: the envelope in `_meta`, the name
// Mcp-Name mirrors, and `headers` of its own (Mcp-Param-*).
OutgoingMessage modern_request(std::int64_t id, const std::string& method, qel::json params, HeaderList headers = {}) {
    auto message = outgoing_request(
        id, method, modern::with_request_meta(std::move(params), version, client_capabilities(), {client_name, client_version}));
    message.headers = std::move(headers);
    return message;
}

awaitable<std::shared_ptr<Transport>> open_automatic(asio::any_io_executor executor, const std::string& url,
                                                     RemoteKind* chosen = nullptr) {
    RemoteOptions options;
    options.url = url;
    options.initialize_request = initialize_request_message();
    co_return co_await open_remote_transport(executor, std::move(options), [chosen](RemoteKind kind) {
        if (chosen) *chosen = kind;
    });
}

// The next message that is not a notification (the listen stream's come in between).
awaitable<IncomingMessage> next_answer(Transport& transport) {
    for (;;) {
        auto message = co_await transport.receive();
        if (!message) throw TransportError("the transport ended");
        if (message->kind != IncomingMessage::Kind::notification) co_return std::move(*message);
    }
}

// Waits on the event loop (which the transport needs meanwhile) until the peer prints `expected`.
awaitable<bool> printed(NodePeer& peer, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto line = peer.read_line(milliseconds(5)))
            if (*line == expected) co_return true;
        asio::steady_timer pause{co_await asio::this_coro::executor, milliseconds(20)};
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
}

// The lines the peer printed up to `last` (or until it has been quiet for a while).
std::vector<std::string> lines_until(NodePeer& peer, const std::string& last) {
    std::vector<std::string> lines;
    while (auto line = peer.read_line(milliseconds(10000))) {
        lines.push_back(*line);
        if (*line == last) break;
    }
    return lines;
}

TEST(StreamableModern, AModernServerIsFoundByTheProbeAndEveryPostCarriesTheHeadersItChecks) {
    ScriptPeer peer("modern-http.mjs", {});
    struct Case {
        const char* what;
        const char* tool;
        qel::json arguments;
        HeaderList headers;
        int error;  // 0: answered
    };
    const std::vector<Case> cases = {
        {"a call names its tool", "echo", {{"text", "hi"}}, {}, 0},
        {"a parameter header goes after ours", "region", {{"region", "eu"}, {"query", "q"}}, {{"Mcp-Param-Region", "eu"}}, 0},
        {"a missing parameter header is the server's -32020", "region", {{"region", "eu"}, {"query", "q"}}, {},
         modern::header_mismatch},
        {"a wrong one too", "region", {{"region", "eu"}, {"query", "q"}}, {{"Mcp-Param-Region", "us"}},
         modern::header_mismatch},
    };
    std::optional<std::string> found;
    RemoteKind chosen = RemoteKind::automatic;
    std::vector<IncomingMessage> answers;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        auto transport = co_await open_automatic(executor, peer.url("/mcp"), &chosen);
        found = transport->modern_version();
        co_await transport->send(modern_request(1, "tools/list", qel::json::object()));
        answers.push_back(co_await next_answer(*transport));
        std::int64_t id = 2;
        for (const auto& c : cases) {
            auto call = modern_request(id++, "tools/call", qel::json{{"name", c.tool}, {"arguments", c.arguments}}, c.headers);
            co_await transport->send(std::move(call));
            answers.push_back(co_await next_answer(*transport));
        }
        co_await transport->close();
    });
    EXPECT_EQ(found, version);
    EXPECT_EQ(chosen, RemoteKind::streamable_http);
    ASSERT_EQ(answers.size(), cases.size() + 1);
    EXPECT_EQ(answers[0].kind, IncomingMessage::Kind::response) << test::text_of(answers[0]);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& answer = answers[i + 1];
        EXPECT_EQ(answer.id, static_cast<std::int64_t>(i + 2)) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(answer.kind, IncomingMessage::Kind::response) << c.what << ": " << test::text_of(answer);
        } else {
            ASSERT_EQ(answer.kind, IncomingMessage::Kind::error_answer) << c.what << ": " << test::text_of(answer);
            EXPECT_EQ(answer.message["error"].value("code", 0), c.error) << c.what << ": " << test::text_of(answer);
            EXPECT_FALSE(answer.made_here) << c.what;
        }
    }
    const auto lines = lines_until(peer.process, "post tools/call region");
    EXPECT_EQ(lines.front(), "post server/discover -");
    EXPECT_THAT(lines, Contains("post tools/list -"));
    EXPECT_THAT(lines, Contains("post tools/call echo"));
}

// Closing the answer stream is how a modern server learns of it: the notification is not POSTed.
TEST(StreamableModern, CancellingARequestClosesItsAnswerStream) {
    ScriptPeer peer("modern-http.mjs", {});
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        auto transport = make_streamable_http_transport(executor, peer.url("/mcp"), {}, {}, nullptr, version);
        auto slow = modern_request(1, "tools/call", qel::json{{"name", "slow"}, {"arguments", qel::json::object()}});
        co_await transport->send(std::move(slow));
        EXPECT_TRUE(co_await printed(peer.process, "post tools/call slow"));
        auto cancel = outgoing_notification("notifications/cancelled", qel::json{{"requestId", 1}});
        co_await transport->send(std::move(cancel));
        auto echo = modern_request(2, "tools/call", qel::json{{"name", "echo"}, {"arguments", {{"text", "after"}}}});
        co_await transport->send(std::move(echo));
        auto answer = co_await next_answer(*transport);
        EXPECT_EQ(answer.id, 2) << test::text_of(answer);
        co_await transport->close();
    });
    const auto lines = lines_until(peer.process, "cancelled slow");
    EXPECT_THAT(lines, Contains("cancelled slow"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("notifications/cancelled"))));
}

// The listen request's answer stream stays open and hands on each notification as it comes. (The
// transport is told the version by negotiated(), the other way into the modern headers.)
TEST(StreamableModern, TheListenStreamCarriesNotificationsAsTheyCome) {
    ScriptPeer peer("modern-http.mjs", {});
    std::vector<std::string> methods;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        auto transport = make_streamable_http_transport(executor, peer.url("/mcp"), {});
        transport->negotiated(version);
        auto listen = modern_request(1, std::string(modern::method_listen), modern::listen_for_tool_changes_params());
        co_await transport->send(std::move(listen));
        auto first = co_await transport->receive();
        if (first) methods.push_back(first->method);
        auto add = modern_request(2, "tools/call", qel::json{{"name", "add_tool"}, {"arguments", {{"name", "x"}}}});
        co_await transport->send(std::move(add));
        // The change may come before or after the call's answer; both must come while the
        // listen request stays unanswered.
        for (int seen = 0; seen < 2;) {
            auto message = co_await transport->receive();
            if (!message) break;
            if (message->kind == IncomingMessage::Kind::notification) {
                methods.push_back(message->method);
                ++seen;
            } else {
                EXPECT_EQ(message->id, 2) << test::text_of(*message);
                ++seen;
            }
        }
        co_await transport->close();
    });
    EXPECT_EQ(methods, (std::vector<std::string>{std::string(modern::notification_acknowledged),
                                                 std::string(modern::notification_tools_list_changed)}));
}

// A modern answer stream is never resumed: its end fails the request with an answer made here.
TEST(StreamableModern, AnAnswerStreamThatEndsEarlyFailsItsRequestWithoutResuming) {
    ScriptPeer peer("hostile-http-server.mjs", {"retry-zero"});
    std::optional<IncomingMessage> answer;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        auto transport = make_streamable_http_transport(executor, peer.url("/mcp"), {}, {}, nullptr, version);
        auto call = modern_request(7, "tools/call", qel::json{{"name", "echo"}});
        co_await transport->send(std::move(call));
        answer = co_await transport->receive();
        co_await transport->close();
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, IncomingMessage::Kind::error_answer);
    EXPECT_TRUE(answer->made_here);
    EXPECT_THAT(test::text_of(*answer), HasSubstr("ended before the response"));
    EXPECT_EQ(peer.process.read_line(milliseconds(500)), std::nullopt) << "the stream was resumed";
}

// An SDK 1 server refuses server/discover with 400 "Server not initialized"-like errors: the
// legacy probe takes over, and the origin is remembered, so the next connect does not ask again.
TEST(StreamableModern, ALegacyServerConnectsThroughTheProbeAndIsNotAskedTwice) {
    NodePeer peer({peers_dir() + "/streamable-sdk-server.mjs", "stateful"}, {"REPORT_MCP_METHOD=1"});
    const auto port_line = peer.read_line();
    ASSERT_TRUE(port_line);
    const std::string url = "http://127.0.0.1:" + *port_line + "/mcp";
    std::vector<std::optional<std::string>> found;
    std::vector<std::string> initialized;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        // The second through another URL of the same origin, which no remembered kind names.
        const std::vector<std::string> targets{url, url + "?again"};
        for (const auto& target : targets) {
            auto transport = co_await open_automatic(executor, target);
            found.push_back(transport->modern_version());
            co_await transport->send(initialize_request_message());
            auto answer = co_await transport->receive();
            initialized.push_back(answer ? test::text_of(*answer) : "");
            co_await transport->close();
        }
    });
    EXPECT_EQ(found, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    ASSERT_EQ(initialized.size(), 2u);
    for (const auto& text : initialized) EXPECT_THAT(text, HasSubstr("protocolVersion"));
    std::vector<std::string> posts;
    while (auto line = peer.read_line(milliseconds(500)))
        if (line->rfind("post ", 0) == 0) posts.push_back(*line);
    // discover once; each connect's initialize probe; the second's initialize came primed
    EXPECT_EQ(std::count(posts.begin(), posts.end(), "post server/discover"), 1) << ::testing::PrintToString(posts);
}

// A dead server fails as it always did: the legacy path's own error, not the probe's.
TEST(StreamableModern, ARefusedConnectionFailsAsWithoutTheProbe) {
    const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/mcp";
    std::string automatic, sse;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        automatic = co_await failure_of(open_automatic(executor, url));
        sse = co_await failure_of(open_sse_transport(executor, url, {}, {}));
    });
    EXPECT_FALSE(automatic.empty());
    EXPECT_EQ(automatic, sse);
}

// A notification the server refuses (an SDK 1 server without a session answers 400) fails its send.
TEST(StreamableModern, ARefusedNotificationThrowsFromSend) {
    ScriptPeer peer("streamable-sdk-server.mjs", {"stateful"});
    std::string failure;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        auto transport = make_streamable_http_transport(executor, peer.url("/mcp"), {});
        failure = co_await failure_of(transport->send(outgoing_notification("notifications/initialized", qel::json())));
        co_await transport->close();
    });
    EXPECT_THAT(failure, HasSubstr("answered HTTP 400"));
}

}  // namespace
}  // namespace qel::mcp
