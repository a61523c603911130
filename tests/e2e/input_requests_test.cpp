// A server that asks for input during a tool call (elicitation, sampling, roots): the assistant
// answers through /call_tool rounds when it takes part, and the call goes on without it otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

json input_server_entry() {
    return json{{"command", node_binary()}, {"args", json::array({(agent_peers_dir() / "input-server.mjs").string()})}};
}

class InputRequests : public ::testing::Test {
   protected:
    void start(const std::string& hold_seconds = "") {
        if (!hold_seconds.empty()) agent.service.set_env("QEL_INPUT_HOLD_SECONDS", hold_seconds);
        agent.set_third_party("1");
        agent.write_config("servers", {{"input", input_server_entry()}});
        ASSERT_TRUE(agent.start());
    }
    // The tool's result text read as JSON (null when the call did not answer 200 with text).
    static json outcome(const HttpResult& reply) {
        if (reply.status != 200 || !reply.json_body()["result"].is_string()) return nullptr;
        return json::parse(reply.json_body()["result"].get<std::string>());
    }
    AgentService agent;
};

TEST_F(InputRequests, WithoutTakingPartEveryRequestIsRefusedAndTheCallCompletes) {
    start();
    const HttpResult reply = agent.call("input.ask_all");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json_body().size(), 3u) << reply.body;  // the plain answer, nothing added
    const json got = outcome(reply);
    EXPECT_EQ(got["form"], json({{"action", "decline"}})) << reply.body;
    EXPECT_EQ(got["url"], json({{"action", "decline"}})) << reply.body;
    EXPECT_THAT(got["sampling"].value("error", ""), HasSubstr("sampling/createMessage refused")) << reply.body;
    EXPECT_THAT(got["roots"].value("error", ""), HasSubstr("roots/list refused")) << reply.body;
}

}  // namespace
}  // namespace qel::test
