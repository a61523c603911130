// Resuming a Streamable HTTP answer stream: the wait before each resumption, and the bound on
// how many there are, against a server that ends every stream at once and asks for no wait.
#include "platform/mcp/streamable_http_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "sse_test_peer.hpp"
#include "transport_text.hpp"

namespace qel::mcp {
namespace {

using namespace qel::mcp::testing;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StreamableResumeDelay, HasAFloorAndGrowsToACapUnlessTheServerAsksForMore) {
    const StreamableHttpLimits limits;  // a floor of 100 ms, a cap of 30 s
    struct Case {
        int resumed;
        milliseconds retry;
        std::chrono::steady_clock::duration wait;
    };
    const Case cases[] = {
        {0, milliseconds(0), milliseconds(100)},    {1, milliseconds(0), milliseconds(200)},
        {4, milliseconds(0), milliseconds(1600)},   {0, milliseconds(500), milliseconds(500)},
        {2, milliseconds(500), milliseconds(2000)}, {9, milliseconds(500), seconds(30)},
        {1000, milliseconds(0), seconds(30)},       {0, seconds(60), seconds(60)},
        {3, seconds(60), seconds(60)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resume_delay(limits, c.resumed, c.retry), c.wait)
            << c.resumed << " resumed, retry " << c.retry.count() << " ms";
}

// Every resumption brings a new event id, so none of them is fruitless; only the bound ends it.
TEST(StreamableResume, AServerThatAsksForNoWaitIsResumedABoundedNumberOfTimes) {
    ScriptPeer peer("hostile-http-server.mjs", {"retry-zero"});
    StreamableHttpLimits limits;
    limits.max_resumptions = 3;
    json answer;
    run_with_deadline([&](asio::any_io_executor executor) -> awaitable<void> {
        auto transport = make_streamable_http_transport(executor, peer.url("/mcp"), {}, limits);
        co_await transport->send(test::outgoing(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo"}})"));
        auto text = co_await test::receive_text(*transport);
        if (text) answer = json::parse(*text);
        co_await transport->close();
    });
    EXPECT_EQ(answer.value("id", json()), 7);
    EXPECT_THAT(answer["error"].value("message", ""), HasSubstr("was resumed 3 times without bringing the response"));
    std::vector<std::string> resumed;
    while (auto line = peer.process.read_line(milliseconds(500))) resumed.push_back(*line);
    EXPECT_EQ(resumed, (std::vector<std::string>{"get e1", "get e2", "get e3"}));
}

}  // namespace
}  // namespace qel::mcp
