// A modern server's (MCP 2026-07-28) requests for input, read from its input_required result, and
// the retry that answers them: for the assistant, or as a client that takes no part.
#include <gtest/gtest.h>

#include "handle/input_answers.hpp"
#include "handle/modern_rounds.hpp"
#include "platform/mcp/modern/input_retry.hpp"

namespace qel {
namespace {

const json form_request = json::parse(R"({"method": "elicitation/create", "params": {"mode": "form", "message": "m",
    "requestedSchema": {"type": "object", "properties": {"name": {"type": "string"},
      "express": {"type": "boolean", "default": false}}, "required": ["name"]}}})");
const json sampling_request = json::parse(R"({"method": "sampling/createMessage", "params": {"messages": [],
    "maxTokens": 5}})");

InputRequired asking(json requests, std::optional<std::string> state = std::nullopt) {
    return InputRequired{"srv", "tool", std::move(requests), std::move(state)};
}

TEST(ModernRounds, ReadsUsableInputRequiredResultsAndRefusesTheOthers) {
    struct Case {
        const char* name;
        const char* result;
        const char* requests;  // as read, or null when the result is refused
        std::optional<std::string> state;
    };
    const std::vector<Case> cases = {
        {"requests and state", R"({"resultType": "input_required", "inputRequests": {"b": {"method": "roots/list"},
            "a": {"method": "elicitation/create", "params": {"message": "m"}}}, "requestState": "s\u00e9 \"x\""})",
         R"({"b": {"method": "roots/list", "params": {}}, "a": {"method": "elicitation/create", "params": {"message": "m"}}})",
         "s\xC3\xA9 \"x\""},
        {"state only", R"({"resultType": "input_required", "requestState": ""})", "{}", ""},
        {"requests only", R"({"resultType": "input_required", "inputRequests": {"k": {"method": "roots/list", "params": null}}})",
         R"({"k": {"method": "roots/list", "params": {}}})", std::nullopt},
        {"neither", R"({"resultType": "input_required"})", nullptr, std::nullopt},
        {"no request and no state", R"({"resultType": "input_required", "inputRequests": {}})", nullptr, std::nullopt},
        {"state not text", R"({"resultType": "input_required", "requestState": 7, "inputRequests": {"k": {"method": "roots/list"}}})",
         nullptr, std::nullopt},
        {"requests not an object", R"({"resultType": "input_required", "inputRequests": [], "requestState": "s"})", nullptr,
         std::nullopt},
        {"request without method", R"({"resultType": "input_required", "inputRequests": {"k": {"params": {}}}})", nullptr,
         std::nullopt},
        {"request of unknown kind", R"({"resultType": "input_required", "inputRequests": {"k": {"method": "tools/call"}}})",
         nullptr, std::nullopt},
        {"params not an object", R"({"resultType": "input_required", "inputRequests": {"k": {"method": "roots/list", "params": 1}}})",
         nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const json result = json::parse(c.result);
        if (!c.requests) {
            EXPECT_THROW(read_input_required("srv", "tool", result), std::runtime_error) << c.name;
            continue;
        }
        const InputRequired asked = read_input_required("srv", "tool", result);
        EXPECT_EQ(asked.requests, json::parse(c.requests)) << c.name;
        EXPECT_EQ(asked.requests.dump(), json::parse(c.requests).dump()) << c.name << ": the server's order";
        EXPECT_EQ(asked.request_state, c.state) << c.name;
    }
}

TEST(ModernRounds, WithoutTheAssistantElicitationsAreDeclinedAndOtherRequestsFailTheCall) {
    const mcp::modern::InputRetry retry =
        automatic_retry(asking({{"form", form_request}, {"url", {{"method", "elicitation/create"}, {"params", {{"mode", "url"}}}}}}, "st"));
    EXPECT_EQ(retry.input_responses, json::parse(R"({"form": {"action": "decline"}, "url": {"action": "decline"}})"));
    EXPECT_EQ(retry.request_state, "st");
    EXPECT_EQ(automatic_retry(asking(json::object(), "only")).input_responses, json::object());

    try {
        automatic_retry(asking({{"form", form_request}, {"llm", sampling_request}, {"dirs", {{"method", "roots/list"}, {"params", json::object()}}}}));
        ADD_FAILURE() << "sampling and roots cannot be refused";
    } catch (const std::runtime_error& failure) {
        const std::string message = failure.what();
        EXPECT_NE(message.find("sampling/createMessage (\"llm\")"), std::string::npos) << message;
        EXPECT_NE(message.find("roots/list (\"dirs\")"), std::string::npos) << message;
        EXPECT_NE(message.find("accepts_input"), std::string::npos) << message;
    }
}

TEST(ModernRounds, TheAssistantsAnswersAreCheckedBeforeTheServerSeesThem) {
    const InputRequired asked = asking({{"who", form_request}, {"llm", sampling_request}}, "st");
    const json sampled = json::parse(R"({"role": "assistant", "content": {"type": "text", "text": "hi"}, "model": "m"})");
    struct Case {
        const char* name;
        json responses;
        const char* sent;      // inputResponses of the retry, or null
        const char* problems;  // the 422 detail, or null
        bool refused;
    };
    const std::vector<Case> cases = {
        {"accepted with defaults", {{"who", {{"action", "accept"}, {"content", {{"name", "Ada"}}}}}, {"llm", sampled}},
         R"({"who": {"action": "accept", "content": {"name": "Ada", "express": false}}, "llm": {"role": "assistant",
            "content": {"type": "text", "text": "hi"}, "model": "m"}})", nullptr, false},
        {"content that does not fit", {{"who", {{"action", "accept"}, {"content", {{"name", 5}}}}}, {"llm", sampled}},
         nullptr, R"([{"loc": ["body", "input_responses", "who", "content", "name"], "msg": "Input should be a valid string",
            "type": "string_type"}])", false},
        {"a request left unanswered and one the server never made", {{"who", {{"action", "decline"}}}, {"other", sampled}},
         nullptr, R"([{"loc": ["body", "input_responses", "llm"], "msg": "Field required: the server's request has no answer",
            "type": "missing"}, {"loc": ["body", "input_responses", "other"],
            "msg": "No request of the server is held under this key", "type": "extra_forbidden"}])", false},
        {"a refusal", {{"who", {{"action", "cancel"}}}, {"llm", {{"error", {{"message", "no model here"}}}}}}, nullptr, nullptr,
         true},
    };
    for (const auto& c : cases) {
        CheckedRound checked = check_round(asked, c.responses);
        EXPECT_EQ(checked.retry.has_value(), c.sent != nullptr) << c.name;
        if (c.sent && checked.retry) {
            EXPECT_EQ(checked.retry->input_responses, json::parse(c.sent)) << c.name;
            EXPECT_EQ(checked.retry->request_state, "st") << c.name;
        }
        EXPECT_EQ(answer_problems_detail(std::move(checked.problems)), c.problems ? json::parse(c.problems) : json::array())
            << c.name;
        EXPECT_EQ(checked.refusal.has_value(), c.refused) << c.name;
        if (checked.refusal) {
            EXPECT_NE(checked.refusal->find("no model here"), std::string::npos) << *checked.refusal;
        }
    }
}

TEST(ModernRounds, AFormThatCannotBeShownIsNotPutToTheAssistant) {
    EXPECT_FALSE(unusable_for_assistant(asking({{"who", form_request}, {"llm", sampling_request}})));
    const json nested = json::parse(R"({"method": "elicitation/create", "params": {"message": "m",
        "requestedSchema": {"type": "object", "properties": {"address": {"type": "object"}}}}})");
    const auto why = unusable_for_assistant(asking({{"who", form_request}, {"where", nested}}));
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("\"where\""), std::string::npos) << *why;
}

TEST(ModernRounds, TheRetryCarriesWhatItAnswersAfterNameAndArguments) {
    using mcp::modern::InputRetry;
    struct Case {
        std::optional<InputRetry> retry;
        const char* params;
    };
    const std::vector<Case> cases = {
        {std::nullopt, R"({"name": "t", "arguments": {"a": 1}})"},
        {InputRetry{{{"k", {{"action", "decline"}}}}, "s"},
         R"({"name": "t", "arguments": {"a": 1}, "inputResponses": {"k": {"action": "decline"}}, "requestState": "s"})"},
        {InputRetry{{{"k", {{"action", "decline"}}}}, std::nullopt},
         R"({"name": "t", "arguments": {"a": 1}, "inputResponses": {"k": {"action": "decline"}}})"},
        {InputRetry{json::object(), ""}, R"({"name": "t", "arguments": {"a": 1}, "requestState": ""})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mcp::modern::tool_call_params("t", {{"a", 1}}, c.retry).dump(), json::parse(c.params).dump()) << c.params;
}

}  // namespace
}  // namespace qel
