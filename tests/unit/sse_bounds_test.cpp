// What a hostile SSE server can make the transport hold: POSTs in flight, time and memory before
// the endpoint event.
#include "platform/mcp/sse_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mcp/session.hpp"
#include "sse_test_peer.hpp"

namespace qel::mcp {
namespace {

using namespace qel::mcp::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Hundreds of server-to-client pings at once: every one is answered, over a few reused
// connections, never more of them in flight than the pool allows.
TEST(SseBounds, PingFloodIsAnsweredThroughABoundedPool) {
    constexpr int pings = 300;
    ScriptPeer server("sse-fault-server.mjs", {"ping-flood", std::to_string(pings)});
    std::optional<std::string> report;
    run_with_deadline(
        [&](asio::any_io_executor ex) -> awaitable<void> {
            auto transport = co_await open_sse_transport(ex, server.url());
            auto session = std::make_shared<ClientSession>(ex, transport, "flood");
            session->start();
            // Poll the peer's report without blocking the loop for long.
            for (int i = 0; i < 600 && !report; ++i) {
                asio::steady_timer pause{ex, std::chrono::milliseconds(50)};
                co_await pause.async_wait(use_nothrow_awaitable);
                report = server.process.read_line(20ms);
            }
            co_await session->close();
        },
        60s);
    ASSERT_TRUE(report) << "not every ping was answered";
    int answered = 0, most = 0, connections = 0;
    ASSERT_EQ(std::sscanf(report->c_str(), "answered %d most-in-flight %d connections %d", &answered, &most, &connections), 3)
        << *report;
    EXPECT_EQ(answered, pings);
    EXPECT_LE(most, 4);
    EXPECT_LE(connections, 8) << "connections were not kept alive";
}

struct BeforeEndpointCase {
    const char* scenario;
    std::chrono::seconds connect_limit;  // the flood's is long, so that a slow build still meets the byte bound first
    const char* error;
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const BeforeEndpointCase& c, std::ostream* out) { *out << c.scenario; }

class SseBeforeEndpoint : public ::testing::TestWithParam<BeforeEndpointCase> {};

// Messages before the endpoint neither stretch the connect limit nor grow memory without bound.
TEST_P(SseBeforeEndpoint, ConnectFailsWithinItsBounds) {
    const auto& c = GetParam();
    ScriptPeer server("sse-fault-server.mjs", {c.scenario});
    SseLimits limits;
    limits.connect = c.connect_limit;
    limits.max_bytes_before_endpoint = 256 * 1024;
    std::string failure;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        failure = co_await failure_of(open_sse_transport(ex, server.url(), limits));
    }, 20s);
    EXPECT_THAT(failure, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseBeforeEndpoint,
    ::testing::Values(BeforeEndpointCase{"flood-before-endpoint", 15s, "sent more than 262144 bytes before the endpoint event"},
                      BeforeEndpointCase{"trickle-before-endpoint", 2s, "SSE endpoint event not received within 2 seconds"}),
    [](const auto& info) {
        std::string name = info.param.scenario;
        std::erase(name, '-');
        return name;
    });

}  // namespace
}  // namespace qel::mcp
