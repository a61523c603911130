// A modern server (MCP 2026-07-28) asks for input in the result of tools/call: the assistant sees
// its requests in the same /call_tool rounds as those of a legacy server, and without the
// assistant the call is sent again with the elicitation declined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

json modern_input_entry() {
    return json{{"command", node_binary()}, {"args", json::array({(agent_peers_dir() / "modern-input.mjs").string()})}};
}

class ModernInputRounds : public ::testing::Test {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        agent.write_config("servers", {{"shop", modern_input_entry()}});
        ASSERT_TRUE(agent.start());
    }
    HttpResult ask(const std::string& tool, const json& params, const json& more = json::object()) const {
        json body = {{"tool_name", tool}, {"params", params}, {"accepts_input", true}};
        body.update(more);
        return agent.post("/call_tool", body);
    }
    // The next round of the call: `answers` by key, for the round that `before` answered with.
    HttpResult answer(const std::string& tool, const json& params, const HttpResult& before, const json& answers) const {
        return ask(tool, params,
                   {{"input_responses", answers}, {"request_state", before.json_body()["input_required"]["request_state"]}});
    }
    static json requests(const HttpResult& round) { return round.json_body()["input_required"]["requests"]; }
    // The tool's result text read as JSON (null when the call did not answer 200 with text).
    static json outcome(const HttpResult& reply) {
        if (reply.status != 200 || !reply.json_body()["result"].is_string()) return nullptr;
        return json::parse(reply.json_body()["result"].get<std::string>());
    }
    AgentService agent;
};

TEST_F(ModernInputRounds, TwoRoundsWithTheAssistantThenTheResult) {
    const json tea = {{"item", "tea"}};
    const HttpResult first = ask("shop.order", tea);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json_body()["result"], nullptr);
    EXPECT_EQ(first.json_body()["isError"], false);
    // The server's own keys, its request as it sent it.
    ASSERT_EQ(requests(first).size(), 1u) << first.body;
    EXPECT_EQ(requests(first)["where"]["method"], "elicitation/create") << first.body;
    EXPECT_EQ(requests(first)["where"]["params"]["message"], "Where to?") << first.body;

    const HttpResult second = answer("shop.order", tea, first, {{"where", {{"action", "accept"}, {"content", {{"city", "Oslo"}}}}}});
    ASSERT_EQ(second.status, 200) << second.body;
    ASSERT_EQ(requests(second).size(), 1u) << second.body;
    EXPECT_EQ(requests(second)["sure"]["params"]["message"], "Sure?") << second.body;
    EXPECT_NE(second.json_body()["input_required"]["request_state"], first.json_body()["input_required"]["request_state"]);
    // A request_state works once.
    EXPECT_EQ(answer("shop.order", tea, first, {{"where", {{"action", "decline"}}}}).status, 404);
    // Content that does not fit goes back to the assistant, and the round stays held.
    const HttpResult misfit = answer("shop.order", tea, second, {{"sure", {{"action", "accept"}, {"content", {{"ok", "yes"}}}}}});
    EXPECT_EQ(misfit.status, 422) << misfit.body;
    EXPECT_EQ(misfit.json_body()["detail"][0]["loc"], json({"body", "input_responses", "sure", "content", "ok"})) << misfit.body;

    const HttpResult last = answer("shop.order", tea, second, {{"sure", {{"action", "accept"}, {"content", {{"ok", true}}}}}});
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(last.json_body().size(), 3u) << last.body;  // the plain answer, nothing added
    // The first answer came back through the server's requestState (non-ASCII), defaults filled in.
    EXPECT_EQ(outcome(last), json::parse(R"({"item": "tea", "where": {"action": "accept", "content": {"city": "Oslo",
        "express": false}}, "sure": {"action": "accept", "content": {"ok": true}}})")) << last.body;
}

TEST_F(ModernInputRounds, SamplingGoesToTheAssistantAndTheRetryInventsNoState) {
    const HttpResult first = ask("shop.summarise", json::object());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(requests(first)["llm"]["method"], "sampling/createMessage") << first.body;
    const HttpResult last = answer("shop.summarise", json::object(), first,
                                   {{"llm", {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "short"}}}, {"model", "m"}}}});
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(outcome(last), json({{"text", "short"}, {"state", nullptr}})) << last.body;
}

TEST_F(ModernInputRounds, WithoutTheAssistantTheElicitationIsDeclinedAndTheCallCompletes) {
    const HttpResult reply = agent.call("shop.order", {{"item", "tea"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json_body().size(), 3u) << reply.body;
    EXPECT_EQ(outcome(reply), json({{"item", "tea"}, {"declined", "where"}})) << reply.body;
    // Sampling cannot be refused inside the retry: the call fails naming what the server asked for.
    const HttpResult sampling = agent.call("shop.summarise");
    EXPECT_EQ(sampling.status, 500) << sampling.body;
    EXPECT_THAT(sampling.json_body().value("detail", ""), HasSubstr("sampling/createMessage (\"llm\")")) << sampling.body;
}

TEST_F(ModernInputRounds, StopWhileHeldEndsTheCall) {
    const HttpResult first = ask("shop.order", {{"item", "tea"}});
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(agent.stop_server("shop").status, 200);
    const HttpResult after = answer("shop.order", {{"item", "tea"}}, first, {{"where", {{"action", "decline"}}}});
    EXPECT_EQ(after.status, 500) << after.body;
    EXPECT_EQ(after.json_body()["detail"], "Tool call cancelled: server shop was stopped") << after.body;
}

}  // namespace
}  // namespace qel::test
