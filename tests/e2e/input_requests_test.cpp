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
    HttpResult ask(const std::string& tool, const json& more = json::object()) const {
        json body = {{"tool_name", tool}, {"params", json::object()}, {"accepts_input", true}};
        body.update(more);
        return agent.post("/call_tool", body);
    }
    // The next round: `answers` by key, for the round that `before` answered with.
    HttpResult answer(const std::string& tool, const HttpResult& before, const json& answers) const {
        return ask(tool, {{"input_responses", answers},
                          {"request_state", before.json_body()["input_required"]["request_state"]}});
    }
    // The single request of a round, as {"key", "method", "params"}.
    static json only_request(const HttpResult& round) {
        const json requests = round.json_body()["input_required"]["requests"];
        if (requests.size() != 1) return nullptr;
        json one = requests.begin().value();
        one["key"] = requests.begin().key();
        return one;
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

TEST_F(InputRequests, AnElicitationAnsweredInTwoRoundsWithDefaultsFilledIn) {
    start();
    const HttpResult first = ask("input.ask_twice");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json_body()["result"], nullptr);
    EXPECT_EQ(first.json_body()["isError"], false);
    const json asked = only_request(first);
    ASSERT_TRUE(asked.is_object()) << first.body;
    EXPECT_EQ(asked["method"], "elicitation/create");
    EXPECT_EQ(asked["params"]["message"], "Who are you?");

    const HttpResult second = answer("input.ask_twice", first, {{asked["key"], {{"action", "accept"}, {"content", {{"name", "Ada"}}}}}});
    ASSERT_EQ(second.status, 200) << second.body;
    const json again = only_request(second);
    ASSERT_TRUE(again.is_object()) << second.body;
    EXPECT_EQ(again["params"]["message"], "And again?");
    EXPECT_NE(second.json_body()["input_required"]["request_state"], first.json_body()["input_required"]["request_state"]);
    // A round already answered cannot be answered twice.
    EXPECT_EQ(answer("input.ask_twice", first, {{asked["key"], {{"action", "decline"}}}}).status, 404);

    const HttpResult last = answer("input.ask_twice", second, {{again["key"], {{"action", "cancel"}}}});
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_FALSE(last.json_body().contains("input_required")) << last.body;
    EXPECT_EQ(outcome(last), json::parse(R"([{"action": "accept", "content": {"name": "Ada", "age": 30}}, {"action": "cancel"}])"))
        << last.body;
}

TEST_F(InputRequests, EveryKindOfRequestReachesTheAssistantAndItsAnswerTheServer) {
    start();
    struct Round {
        const char* method;
        const char* answer;
    };
    const Round rounds[] = {
        {"elicitation/create", R"({"action": "accept", "content": {"name": "Ada", "age": 41}})"},
        {"elicitation/create", R"({"action": "accept"})"},
        {"sampling/createMessage", R"({"role": "assistant", "content": {"type": "text", "text": "hi"}, "model": "m"})"},
        {"roots/list", R"({"error": {"message": "no roots for you"}})"},
    };
    HttpResult round = ask("input.ask_all");
    for (const Round& expected : rounds) {
        ASSERT_EQ(round.status, 200) << round.body;
        const json asked = only_request(round);
        ASSERT_TRUE(asked.is_object()) << round.body;
        EXPECT_EQ(asked["method"], expected.method) << round.body;
        round = answer("input.ask_all", round, {{asked["key"], json::parse(expected.answer)}});
    }
    ASSERT_EQ(round.status, 200) << round.body;
    const json got = outcome(round);
    EXPECT_EQ(got["form"]["content"], json({{"name", "Ada"}, {"age", 41}})) << round.body;
    EXPECT_EQ(got["url"], json({{"action", "accept"}})) << round.body;
    EXPECT_EQ(got["sampling"]["content"]["text"], "hi") << round.body;
    EXPECT_THAT(got["roots"].value("error", ""), HasSubstr("no roots for you")) << round.body;
}

TEST_F(InputRequests, AnswersThatDoNotFitAreRefusedAndTheCallStaysHeld) {
    start();
    const HttpResult first = ask("input.ask_name");
    const json asked = only_request(first);
    ASSERT_TRUE(asked.is_object()) << first.body;
    const std::string key = asked["key"];
    struct Case {
        json answers;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{{key, {{"action", "accept"}, {"content", {{"name", "Ada"}, {"age", "old"}}}}}}, 422, "valid number"},
        {{{key, {{"action", "accept"}, {"content", {{"age", 3}}}}}}, 422, "Field required"},
        {{{key, {{"action", "accept"}, {"content", {{"name", ""}}}}}}, 422, "at least 1"},
        {{{key, {{"action", "accept"}, {"content", {{"name", "Ada"}, {"extra", 1}}}}}}, 422, "Extra inputs"},
        {{{key, {{"action", "maybe"}}}}, 422, "'accept'"},
        {json::object(), 422, "no answer"},
    };
    for (const Case& c : cases) {
        const HttpResult refused = answer("input.ask_name", first, c.answers);
        EXPECT_EQ(refused.status, c.status) << c.answers.dump() << " " << refused.body;
        EXPECT_THAT(refused.body, HasSubstr(c.says)) << c.answers.dump();
    }
    // Another tool's name, or other params, with this state.
    EXPECT_EQ(agent.post("/call_tool", {{"tool_name", "input.ask_name"}, {"params", {{"x", 1}}}, {"accepts_input", true},
                                        {"input_responses", json::object()},
                                        {"request_state", first.json_body()["input_required"]["request_state"]}})
                  .status,
              409);
    EXPECT_EQ(ask("input.ask_name", {{"input_responses", json::object()}, {"request_state", "made-up"}}).status, 404);
    const HttpResult done = answer("input.ask_name", first, {{key, {{"action", "accept"}, {"content", {{"name", "Ada"}}}}}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(outcome(done), json::parse(R"({"action": "accept", "content": {"name": "Ada", "age": 30}})")) << done.body;
}

TEST_F(InputRequests, AHeldCallThatGetsNoAnswerIsDeclinedAndItsStateStopsWorking) {
    start("1");
    const HttpResult first = ask("input.ask_name");
    const json asked = only_request(first);
    ASSERT_TRUE(asked.is_object()) << first.body;
    // The server learns of the decline, and its call ends.
    const bool declined = eventually([&] { return agent.call("input.last_outcome").json_body()["result"] != "none"; });
    ASSERT_TRUE(declined);
    EXPECT_EQ(outcome(agent.call("input.last_outcome")), json({{"action", "decline"}}));
    EXPECT_EQ(answer("input.ask_name", first, {{asked["key"], {{"action", "accept"}, {"content", {{"name", "A"}}}}}}).status,
              404);
}

TEST_F(InputRequests, StopWhileHeldCancelsTheCall) {
    start();
    const HttpResult first = ask("input.ask_name");
    const json asked = only_request(first);
    ASSERT_TRUE(asked.is_object()) << first.body;
    ASSERT_EQ(agent.stop_server("input").status, 200);
    const HttpResult after = answer("input.ask_name", first, {{asked["key"], {{"action", "decline"}}}});
    EXPECT_EQ(after.status, 500) << after.body;
    EXPECT_EQ(after.json_body()["detail"], "Tool call cancelled: server input was stopped") << after.body;
}

}  // namespace
}  // namespace qel::test
