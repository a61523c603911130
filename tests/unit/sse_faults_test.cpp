// The SSE transport against servers that misbehave at the HTTP or byte level.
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
using ::testing::HasSubstr;

const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Shorter than the defaults only where a test waits for a limit to run out.
SseLimits short_connect() {
    SseLimits limits;
    limits.connect = 2s;
    return limits;
}
SseLimits short_post() {
    SseLimits limits;
    limits.post = 2s;
    return limits;
}

// --- where the endpoint event points ---

struct EndpointCase {
    const char* name;
    const char* endpoint;      // "{origin}" and "{authority}" are the server's own
    const char* stream_path;
    const char* posted_path;   // where our message must arrive, or nullptr when the connect must fail
    const char* error;         // part of the connect failure
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.name; }

class EndpointTable : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTable, MessagesGoOnlyToTheStreamOrigin) {
    const auto& c = GetParam();
    ScriptPeer server("sse-fault-server.mjs", {"endpoint", c.endpoint});
    std::string open_failure;
    std::optional<json> echoed;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        std::shared_ptr<Transport> transport;
        try {
            transport = co_await open_sse_transport(ex, server.url(c.stream_path));
        } catch (const TransportError& error) {
            open_failure = error.what();
        }
        if (!transport) co_return;
        co_await transport->send(test::outgoing(notification));
        if (auto text = co_await test::receive_text(*transport)) echoed = json::parse(*text);
        co_await transport->close();
    });
    if (!c.posted_path) {
        EXPECT_THAT(open_failure, HasSubstr(c.error));
        EXPECT_FALSE(echoed);
        return;
    }
    EXPECT_EQ(open_failure, "");
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["method"], "POST");
    EXPECT_EQ((*echoed)["path"], c.posted_path);
    EXPECT_EQ((*echoed)["contentType"], "application/json");
    EXPECT_EQ((*echoed)["body"], notification);
}

INSTANTIATE_TEST_SUITE_P(
    SseFaults, EndpointTable,
    ::testing::Values(
        EndpointCase{"absolute_path", "/messages?sessionId=1", "/sse", "/messages?sessionId=1", nullptr},
        EndpointCase{"relative_path", "messages?x=1", "/mcp/sse", "/mcp/messages?x=1", nullptr},
        EndpointCase{"dot_segments", "../up/./messages", "/mcp/sub/sse", "/mcp/up/messages", nullptr},
        EndpointCase{"absolute_same_origin", "{origin}/absolute", "/sse", "/absolute", nullptr},
        EndpointCase{"scheme_relative_same_origin", "//{authority}/scheme-relative", "/sse", "/scheme-relative", nullptr},
        EndpointCase{"other_port", "http://127.0.0.1:1/messages", "/sse", nullptr, "SSE endpoint origin mismatch"},
        EndpointCase{"other_host", "//evil.example/messages", "/sse", nullptr, "SSE endpoint origin mismatch"},
        EndpointCase{"other_scheme", "https://{authority}/messages", "/sse", nullptr, "SSE endpoint origin mismatch"},
        EndpointCase{"user_info_trick", "{origin}@evil.example/messages", "/sse", nullptr, "origin mismatch"},
        EndpointCase{"not_http", "javascript:alert(1)", "/sse", nullptr, "not a valid http or https URL"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- connects that must fail, with a reason one can act on ---

struct ConnectCase {
    const char* name;
    std::vector<std::string> scenario;
    const char* error;
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ConnectTable : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTable, FailsWithAReadableReason) {
    const auto& c = GetParam();
    ScriptPeer server("sse-fault-server.mjs", c.scenario);
    std::string failure;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        failure = co_await failure_of(open_sse_transport(ex, server.url(), short_connect()));
    });
    EXPECT_THAT(failure, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    SseFaults, ConnectTable,
    ::testing::Values(
        ConnectCase{"not_found", {"get-status", "404"}, "answered HTTP 404 Not Found"},
        ConnectCase{"server_error", {"get-status", "500"}, "answered HTTP 500"},
        ConnectCase{"redirect", {"get-status", "302"}, "HTTP 302 Found (redirects are not followed)"},
        ConnectCase{"not_an_event_stream", {"html"}, "content type 'text/html'"},
        ConnectCase{"ends_before_endpoint", {"end-before-endpoint"}, "ended before the endpoint event"},
        ConnectCase{"no_endpoint", {"no-endpoint"}, "SSE endpoint event not received within 2 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseFaults, NoEndpointWithinTheDefaultConnectLimit) {
    ScriptPeer server("sse-fault-server.mjs", {"no-endpoint"});
    std::string failure;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        failure = co_await failure_of(open_sse_transport(ex, server.url()));
    });
    EXPECT_EQ(failure, "SSE endpoint event not received within 5 seconds");
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

TEST(SseFaults, FailuresBeforeAnyServerAnswers) {
    struct Case {
        std::string url;
        std::vector<std::string> acceptable;  // a lookup of a bad name may also run out of time
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(free_port()) + "/sse", {"Connection refused"}},
        {"ftp://127.0.0.1/sse", {"Invalid SSE URL"}},
        {"sse", {"Invalid SSE URL"}},
        {"http://no-such-host.invalid/sse", {"Cannot resolve host no-such-host.invalid", "Timed out resolving host"}},
    };
    for (const auto& c : cases) {
        std::string failure;
        run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
            failure = co_await failure_of(open_sse_transport(ex, c.url));
        });
        bool matched = false;
        for (const auto& text : c.acceptable) matched = matched || failure.find(text) != std::string::npos;
        EXPECT_TRUE(matched) << c.url << ": " << failure;
    }
}

// --- how POSTs are answered ---

struct PostCase {
    const char* answer;  // status code, or "never"
    const char* error;   // part of the send failure, or nullptr when the send must succeed
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const PostCase& c, std::ostream* out) { *out << "answer_" << c.answer; }

class PostTable : public ::testing::TestWithParam<PostCase> {};

TEST_P(PostTable, SendSucceedsOnlyOnSuccessStatus) {
    const auto& c = GetParam();
    ScriptPeer server("sse-fault-server.mjs", {"post-status", c.answer});
    std::string failure = "not run";
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        bool waits_for_the_limit = std::string(c.answer) == "never";
        auto transport = co_await open_sse_transport(ex, server.url(), waits_for_the_limit ? short_post() : SseLimits{});
        failure = co_await failure_of(transport->send(test::outgoing(notification)));
        co_await transport->close();
    });
    if (c.error)
        EXPECT_THAT(failure, HasSubstr(c.error));
    else
        EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(
    SseFaults, PostTable,
    ::testing::Values(PostCase{"202", nullptr}, PostCase{"200", nullptr}, PostCase{"204", nullptr},
                      PostCase{"400", "HTTP 400 Bad Request: status 400 from the fault server"},
                      PostCase{"404", "HTTP 404 Not Found"}, PostCase{"500", "HTTP 500 Internal Server Error"},
                      PostCase{"never", "no answer within 2 seconds"}),
    [](const auto& info) { return std::string("answer_") + info.param.answer; });

// --- the stream's end and its faults ---

TEST(SseFaults, StreamEndAfterAPostEndsTheTransport) {
    ScriptPeer server("sse-fault-server.mjs", {"end-on-post"});
    std::string first_send = "not run", later_send;
    std::optional<std::string> first, second;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await open_sse_transport(ex, server.url());
        first_send = co_await failure_of(transport->send(test::outgoing(notification)));
        first = co_await test::receive_text(*transport);
        second = co_await test::receive_text(*transport);
        later_send = co_await failure_of(transport->send(test::outgoing(notification)));
        co_await transport->close();
    });
    EXPECT_EQ(first_send, "");
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_THAT(later_send, HasSubstr("has ended"));
}

// A request is in flight (its POST unanswered) when the stream ends: the end is seen at once and
// closing the transport fails the POST instead of leaving it to its own time limit.
TEST(SseFaults, StreamEndWhileAPostIsPending) {
    ScriptPeer server("sse-fault-server.mjs", {"hang-post-then-end"});
    std::string send_failure = "still pending";
    std::optional<std::string> received = "nothing";
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        SseLimits limits;
        limits.post = 600s;  // far beyond the test's deadline
        auto transport = co_await open_sse_transport(ex, server.url(), limits);
        bool send_done = false;
        asio::co_spawn(ex, [&, transport]() -> awaitable<void> {
            send_failure = co_await failure_of(transport->send(test::outgoing(notification)));
            send_done = true;
        }, asio::detached);
        received = co_await test::receive_text(*transport);
        co_await transport->close();
        asio::steady_timer timer{ex};
        while (!send_done) {
            timer.expires_after(10ms);
            co_await timer.async_wait(use_awaitable);
        }
    });
    EXPECT_FALSE(received);
    EXPECT_EQ(send_failure, "SSE transport is closed");
}

TEST(SseFaults, StreamSplitAnywhere) {
    for (const char* scenario : {"pieces-chunked", "pieces-close"}) {
        ScriptPeer server("sse-fault-server.mjs", {scenario});
        std::vector<std::optional<std::string>> received;
        run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
            auto transport = co_await open_sse_transport(ex, server.url());
            do {
                received.push_back(co_await test::receive_text(*transport));
            } while (received.back() && received.size() < 10);
            co_await transport->close();
        });
        std::vector<std::optional<std::string>> expected = {R"({"a":1})", "line1\nline2", "x", std::nullopt};
        EXPECT_EQ(received, expected) << scenario;
    }
}

TEST(SseFaults, SilentStreamFailsAfterTheIdleLimit) {
    ScriptPeer server("sse-fault-server.mjs", {"endpoint", "/messages"});
    std::string failure, again;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        SseLimits limits;
        limits.idle = 1s;
        auto transport = co_await open_sse_transport(ex, server.url(), limits);
        failure = co_await failure_of(test::receive_text(*transport));
        again = co_await failure_of(test::receive_text(*transport));
        co_await transport->close();
    });
    EXPECT_EQ(failure, "SSE stream idle for more than 1 seconds");
    EXPECT_EQ(again, failure);
    EXPECT_EQ(server.process.read_line().value_or("(nothing)"), "stream closed");
}

TEST(SseFaults, SilenceIsNoFailureWhileARequestIsPending) {
    // A long tool call: the server says nothing for several idle limits, then nothing is pending
    // any more, and only then does the silence count.
    ScriptPeer server("sse-fault-server.mjs", {"endpoint", "/messages"});
    std::string failure;
    bool pending = true;
    bool failed_while_pending = false;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        SseLimits limits;
        limits.idle = 500ms;
        auto transport = co_await open_sse_transport(ex, server.url(), limits);
        transport->set_pending_probe([&] { return pending; });
        asio::steady_timer answered(ex, 3s);
        answered.async_wait([&](boost::system::error_code) { pending = false; });
        failure = co_await failure_of(test::receive_text(*transport));
        failed_while_pending = pending;
        co_await transport->close();
    });
    EXPECT_FALSE(failed_while_pending);
    EXPECT_EQ(failure, "SSE stream idle for more than 0.5 seconds");
}

TEST(SseFaults, CommentsKeepTheStreamAlive) {
    // Twenty comments 200 ms apart outlast a 2 s idle limit, each well within it.
    ScriptPeer server("sse-fault-server.mjs", {"keepalive", "20"});
    std::optional<std::string> received;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        SseLimits limits;
        limits.idle = 2s;
        auto transport = co_await open_sse_transport(ex, server.url(), limits);
        received = co_await test::receive_text(*transport);
        co_await transport->close();
    });
    EXPECT_EQ(received.value_or("(nothing)"), "done");
}

TEST(SseFaults, MessageSizeLimit) {
    struct Case {
        int size;
        bool fits;
    };
    for (Case c : {Case{1000, true}, Case{1001, false}, Case{100000, false}}) {
        ScriptPeer server("sse-fault-server.mjs", {"big", std::to_string(c.size)});
        std::optional<std::string> small;
        std::string big_failure;
        std::optional<std::string> big;
        std::size_t big_bytes = 0;
        run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
            SseLimits limits;
            limits.max_message_bytes = 1000;
            auto transport = co_await open_sse_transport(ex, server.url(), limits);
            small = co_await test::receive_text(*transport);
            try {
                // (Not JSON: what is read of it is its size and a preview.)
                if (auto message = co_await transport->receive()) {
                    big = test::text_of(*message);
                    big_bytes = message->bytes;
                }
            } catch (const TransportError& error) {
                big_failure = error.what();
            }
            co_await transport->close();
        });
        EXPECT_EQ(small.value_or("(nothing)"), "small") << c.size;
        if (c.fits) {
            EXPECT_EQ(big_bytes, static_cast<std::size_t>(c.size));
            EXPECT_EQ(big.value_or("").substr(0, 200), std::string(200, 'x'));
        } else {
            EXPECT_THAT(big_failure, HasSubstr("1000 byte limit")) << c.size;
        }
    }
}

}  // namespace
}  // namespace qel::mcp
