// The assistant's answers to a server's requests for input: defaults filled in, misfits refused,
// refusals passed on as errors, forms that cannot be shown refused to the server.
#include <gtest/gtest.h>

#include "handle/input_answers.hpp"

namespace qel {
namespace {

const json form = json::parse(R"({"mode": "form", "message": "m", "requestedSchema": {"type": "object",
    "properties": {
      "name": {"type": "string", "minLength": 2, "maxLength": 4, "default": "Bob"},
      "age": {"type": "integer", "minimum": 0, "maximum": 150},
      "score": {"type": "number", "default": 9.5},
      "colour": {"type": "string", "enum": ["red", "blue"]},
      "size": {"type": "string", "oneOf": [{"const": "s", "title": "Small"}, {"const": "l", "title": "Large"}]},
      "tags": {"type": "array", "items": {"type": "string", "enum": ["a", "b"]}, "maxItems": 1},
      "ok": {"type": "boolean", "default": true}},
    "required": ["age"]}})");
const json url_request = json::parse(R"({"mode": "url", "message": "m", "elicitationId": "1", "url": "https://x.invalid"})");

TEST(InputAnswers, ElicitationAnswers) {
    struct Case {
        const char* answer;
        const char* result;   // sent to the server, or null
        const char* problem;  // the first problem's location, or null
    };
    const Case cases[] = {
        {R"({"action": "accept", "content": {"age": 3}})",
         R"({"action": "accept", "content": {"age": 3, "name": "Bob", "score": 9.5, "ok": true}})", nullptr},
        {R"({"action": "accept", "content": {"age": 3.0, "name": "Ann", "ok": false, "colour": "red", "size": "l", "tags": ["b"]}})",
         R"({"action": "accept", "content": {"age": 3.0, "name": "Ann", "ok": false, "colour": "red", "size": "l", "tags": ["b"], "score": 9.5}})",
         nullptr},
        {R"({"action": "decline", "content": {"anything": 1}})", R"({"action": "decline"})", nullptr},
        {R"({"action": "cancel"})", R"({"action": "cancel"})", nullptr},
        {R"({"action": "accept"})", nullptr, R"(["content", "age"])"},
        {R"({"action": "accept", "content": {"age": 3.5}})", nullptr, R"(["content", "age"])"},
        {R"({"action": "accept", "content": {"age": -1}})", nullptr, R"(["content", "age"])"},
        {R"({"action": "accept", "content": {"age": true}})", nullptr, R"(["content", "age"])"},
        {R"({"action": "accept", "content": {"age": 1, "name": "A"}})", nullptr, R"(["content", "name"])"},
        {R"({"action": "accept", "content": {"age": 1, "name": "Annabel"}})", nullptr, R"(["content", "name"])"},
        {R"({"action": "accept", "content": {"age": 1, "colour": "green"}})", nullptr, R"(["content", "colour"])"},
        {R"({"action": "accept", "content": {"age": 1, "size": "Small"}})", nullptr, R"(["content", "size"])"},
        {R"({"action": "accept", "content": {"age": 1, "tags": ["a", "b"]}})", nullptr, R"(["content", "tags"])"},
        {R"({"action": "accept", "content": {"age": 1, "tags": ["c"]}})", nullptr, R"(["content", "tags"])"},
        {R"({"action": "accept", "content": {"age": 1, "ok": "yes"}})", nullptr, R"(["content", "ok"])"},
        {R"({"action": "accept", "content": {"age": 1, "other": 1}})", nullptr, R"(["content", "other"])"},
        {R"({"action": "accept", "content": [1]})", nullptr, R"(["content"])"},
        {R"({"action": "yes"})", nullptr, R"(["action"])"},
        {R"("accept")", nullptr, "[]"},
    };
    for (const Case& c : cases) {
        const CheckedAnswer checked = check_answer("elicitation/create", form, json::parse(c.answer));
        if (c.result) {
            ASSERT_TRUE(checked.result) << c.answer << " " << (checked.problems.empty() ? "" : checked.problems[0].message);
            EXPECT_EQ(nlohmann::json(*checked.result), nlohmann::json::parse(c.result)) << c.answer;
        } else {
            EXPECT_FALSE(checked.result) << c.answer;
            ASSERT_FALSE(checked.problems.empty()) << c.answer;
            EXPECT_EQ(checked.problems[0].location, json::parse(c.problem)) << c.answer;
        }
    }
}

TEST(InputAnswers, OtherAnswers) {
    struct Case {
        const char* method;
        const json& params;
        const char* answer;
        bool sent;  // as a result or an error, rather than refused to the assistant
    };
    const json none = json::object();
    const Case cases[] = {
        {"elicitation/create", url_request, R"({"action": "accept"})", true},
        {"elicitation/create", url_request, R"({"action": "accept", "content": {}})", false},
        {"sampling/createMessage", none, R"({"role": "assistant", "content": {"type": "text", "text": "x"}, "model": "m"})", true},
        {"sampling/createMessage", none, R"({"role": "robot", "content": {"type": "text", "text": "x"}, "model": "m"})", false},
        {"sampling/createMessage", none, R"({"role": "assistant", "content": "x", "model": "m"})", false},
        {"sampling/createMessage", none, R"({"role": "assistant", "content": {}})", false},
        {"roots/list", none, R"({"roots": []})", true},
        {"roots/list", none, R"({"roots": [{"uri": "file:///home", "name": "home"}]})", true},
        {"roots/list", none, R"({"roots": [{"uri": "https://x"}]})", false},
        {"roots/list", none, R"({"roots": {}})", false},
        {"roots/list", none, R"({"error": {"message": "no", "code": 7}})", true},
        {"roots/list", none, R"({"error": {"message": 1}})", false},
        {"sampling/createMessage", none, R"({"error": {"message": "no", "code": "x"}})", false},
    };
    for (const Case& c : cases) {
        const CheckedAnswer checked = check_answer(c.method, c.params, json::parse(c.answer));
        EXPECT_EQ(checked.result.has_value() || checked.error.has_value(), c.sent) << c.method << " " << c.answer;
        EXPECT_EQ(checked.problems.empty(), c.sent) << c.method << " " << c.answer;
    }
    const CheckedAnswer refused = check_answer("roots/list", json::object(), json::parse(R"({"error": {"message": "no"}})"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->first, -1);
}

TEST(InputAnswers, RequestsThatCannotBePutToTheAssistant) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"message": "m", "requestedSchema": {"type": "object", "properties": {"a": {"type": "string"}}}})", true},
        {R"({"message": "m", "requestedSchema": {"type": "object", "properties": {"a": {"type": "object"}}}})", false},
        {R"({"message": "m", "requestedSchema": {"type": "object", "properties": {"a": {"type": "array"}}}})", false},
        {R"({"message": "m", "requestedSchema": {"type": "object"}})", false},
        {R"({"message": "m"})", false},
        {R"({"mode": "url", "message": "m", "url": "https://x.invalid"})", true},
        {R"({"mode": "url", "message": "m"})", false},
        {R"({"mode": "telepathy", "message": "m"})", false},
    };
    for (const auto& [params, usable] : cases)
        EXPECT_EQ(!unusable_request("elicitation/create", json::parse(params)).has_value(), usable) << params;
    EXPECT_FALSE(unusable_request("roots/list", json::object()));
}

}  // namespace
}  // namespace qel
