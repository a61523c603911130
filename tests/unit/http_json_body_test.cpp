#include <gtest/gtest.h>

#include "platform/http/json_body.hpp"

namespace qel::http {
namespace {

// The problems of reading {"agent_name": text, "params": object} from a body.
json problems_of(std::string_view content_type, std::string_view body) {
    // The order of the two reads fixes the order of the problems, so "{}" reports agent_name
    // before params. What the reads return is dropped here; only the problems they leave behind
    // count.
    JsonBody reader(content_type, body);
    reader.text("agent_name");
    reader.object("params");
    return reader.problems();
}

// [loc, type] of each problem, the message being free text; a decode error's byte offset shows as "#".
std::vector<std::pair<std::string, std::string>> summary(const json& problems) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& problem : problems) {
        // A copy, because the offset is overwritten below while the caller's problems stay as they
        // are.
        auto location = problem.at("loc");
        // Only a location of two elements with a number second is masked: ["body",17] becomes
        // ["body","#"]. A bad list item such as ["body","s",1] has three elements and keeps its
        // index, which TextOrTexts compares.
        if (location.size() == 2 && location[1].is_number()) location[1] = "#";
        result.emplace_back(location.dump(), problem.at("type"));
    }
    return result;
}

using Summary = std::vector<std::pair<std::string, std::string>>;

TEST(JsonBody, ChecksContentTypeShapeAndFields) {
    // Shared by the rows in which only the content type varies, so that a problem there can come
    // from nothing but the type.
    const std::string good = R"({"agent_name": "a", "params": {"x": [1, 2]}})";
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        Summary expected;
    };
    // A body that cannot be read as an object gives exactly one problem and none for the fields,
    // although both reads still run. The 600 brackets inside a string would exceed the limit of
    // 512 levels if they counted, while the 100000 bare ones do exceed it.
    const Case cases[] = {
        {"no content type", "", good, {}},
        {"json", "application/json", good, {}},
        {"json with charset, any case", "Application/JSON; charset=utf-8", good, {}},
        {"structured +json", "application/vnd.api+json", good, {}},
        {"extra members ignored", "", R"({"agent_name": "a", "params": {}, "more": 1})", {}},
        {"text/plain", "text/plain", good, {{R"(["body"])", "model_attributes_type"}}},
        {"form", "application/x-www-form-urlencoded", good, {{R"(["body"])", "model_attributes_type"}}},
        {"parameters only", "; charset=utf-8", good, {{R"(["body"])", "model_attributes_type"}}},
        {"empty body", "application/json", "", {{R"(["body"])", "missing"}}},
        {"not json", "application/json", "agent_name=a", {{R"(["body","#"])", "json_invalid"}}},
        {"truncated json", "", R"({"agent_name": "a")", {{R"(["body","#"])", "json_invalid"}}},
        {"invalid utf-8", "", "{\"agent_name\": \"\xff\", \"params\": {}}", {{R"(["body","#"])", "json_invalid"}}},
        {"array", "", "[1]", {{R"(["body"])", "model_attributes_type"}}},
        {"string", "", R"("a")", {{R"(["body"])", "model_attributes_type"}}},
        {"both missing, in order", "", "{}",
         {{R"(["body","agent_name"])", "missing"}, {R"(["body","params"])", "missing"}}},
        {"wrong types", "", R"({"agent_name": 5, "params": []})",
         {{R"(["body","agent_name"])", "string_type"}, {R"(["body","params"])", "dict_type"}}},
        {"null is not text", "", R"({"agent_name": null, "params": {}})", {{R"(["body","agent_name"])", "string_type"}}},
        {"brackets inside strings do not nest", "", R"({"agent_name": ")" + std::string(600, '[') + R"(", "params": {}})",
         {}},
        {"nested too deep", "", std::string(100000, '['), {{R"(["body","#"])", "json_invalid"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problems = problems_of(c.content_type, c.body);
        EXPECT_EQ(summary(problems), c.expected) << problems.dump();
    }
}

TEST(JsonBody, TextOrTexts) {
    struct Case {
        const char* body;
        // Empty means the value was refused. An empty list is a value of its own, so "[]" must
        // give Texts{} and not nullopt.
        std::optional<std::variant<std::string, std::vector<std::string>>> value;
        Summary problems;
    };
    using Texts = std::vector<std::string>;
    // One bad item costs the whole list, yet every bad item is reported under its index: ["a", 1,
    // null] gives problems at 1 and 2. A value that is neither text nor list gets a single
    // union_type problem instead.
    const Case cases[] = {
        {R"({"s": "a"})", std::string("a"), {}},
        {R"({"s": ["a", "b"]})", Texts{"a", "b"}, {}},
        {R"({"s": []})", Texts{}, {}},
        {R"({"s": ["a", 1, null]})", std::nullopt, {{R"(["body","s",1])", "string_type"}, {R"(["body","s",2])", "string_type"}}},
        {R"({"s": 5})", std::nullopt, {{R"(["body","s"])", "union_type"}}},
        {R"({"s": {"a": 1}})", std::nullopt, {{R"(["body","s"])", "union_type"}}},
        {R"({})", std::nullopt, {{R"(["body","s"])", "missing"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        JsonBody reader("", c.body);
        // The read has to come before problems() is asked, since it is the read that records them.
        EXPECT_EQ(reader.text_or_texts("s"), c.value);
        EXPECT_EQ(summary(reader.problems()), c.problems);
    }
}

TEST(JsonBody, OptionalFlagAndChoice) {
    struct Case {
        const char* body;
        bool flag;
        bool choice;
        Summary problems;
    };
    const Case cases[] = {
        {R"({})", false, false, {}},
        {R"({"f": null, "c": null})", false, false, {}},
        {R"({"f": true, "c": "full"})", true, true, {}},
        {R"({"f": false})", false, false, {}},
        {R"({"f": "true", "c": "Full"})", false, false, {{R"(["body","f"])", "bool_type"}, {R"(["body","c"])", "literal_error"}}},
        {R"({"f": 1, "c": true})", false, false, {{R"(["body","f"])", "bool_type"}, {R"(["body","c"])", "literal_error"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        JsonBody reader("", c.body);
        EXPECT_EQ(reader.flag("f"), c.flag);
        EXPECT_EQ(reader.choice("c", "full"), c.choice);
        EXPECT_EQ(summary(reader.problems()), c.problems);
    }
}

TEST(JsonBody, RejectionIsA422WithOrderedProblems) {
    // One field of the wrong type and one that is absent, so the answer has to carry two kinds of
    // problem in the order of the reads.
    JsonBody reader("", R"({"agent_name": 1})");
    reader.text("agent_name");
    reader.object("params");
    ASSERT_FALSE(reader.valid());
    const auto response = reader.rejection();
    EXPECT_EQ(response.result(), Status::unprocessable_entity);
    EXPECT_EQ(response[bhttp::field::content_type], "application/json");
    // Compared as text, which pins the order of the members loc, msg and type and the absence of
    // blanks as well as the values.
    EXPECT_EQ(response.body(),
              R"({"detail":[{"loc":["body","agent_name"],"msg":"Input should be a valid string","type":"string_type"},)"
              R"({"loc":["body","params"],"msg":"Field required","type":"missing"}]})");
}

TEST(JsonParse, DepthLimitIsInclusiveAndParsingNeverThrows) {
    // nested(3) is "[[[]]]": balanced, so that depth alone decides whether it parses.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(qel::json_text_depth(nested(512)), 512u);
    // Three levels: the outer object, the array under "b" and the object within it. The brackets
    // in the string add nothing.
    EXPECT_EQ(qel::json_text_depth(R"({"a": "[[[{{{", "b": [{}]})"), 3u);
    // The escaped quote does not end the string, so the three brackets after it are still text and
    // only the outer array counts.
    EXPECT_EQ(qel::json_text_depth(R"(["\"[[[", 1])"), 1u);
    // 512 levels are the last accepted and 513 the first refused. Refusals come back as a
    // JsonParseError in the variant, even for a million open braces.
    EXPECT_TRUE(std::holds_alternative<json>(parse_json(nested(512))));
    EXPECT_TRUE(std::holds_alternative<JsonParseError>(parse_json(nested(513))));
    EXPECT_TRUE(std::holds_alternative<JsonParseError>(parse_json(std::string(1000000, '{'))));
    // An error at this level, whereas JsonBody reports an empty body as "missing".
    EXPECT_TRUE(std::holds_alternative<JsonParseError>(parse_json("")));
    EXPECT_TRUE(std::holds_alternative<JsonParseError>(parse_json("[1,]")));
}

TEST(JsonParse, KeepsMemberOrder) {
    // Neither level has its keys in alphabetical order, so a container that sorts them would show
    // as {"a":{"b":3,"y":2},"z":1}.
    const auto parsed = std::get<json>(parse_json(R"({"z": 1, "a": {"y": 2, "b": 3}})"));
    EXPECT_EQ(parsed.dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(DumpCompact, UnescapedUtf8AndInvalidBytesReplaced) {
    EXPECT_EQ(dump_compact(json{{"k", "é ✓"}, {"a", json::array({1, "x"})}}), "{\"k\":\"é ✓\",\"a\":[1,\"x\"]}");
    // The literals are split because a hex escape takes every hex digit that follows, and "b" is
    // one. The byte FF cannot occur in UTF-8 and comes out as EF BF BD, the replacement character
    // U+FFFD.
    EXPECT_EQ(dump_compact(json{{"k", std::string("a\xff" "b")}}), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(IsJsonContentType, Table) {
    // Case, blanks around the type and parameters after ";" do not matter. What follows "json"
    // does: jsonx and json-seq are other types, while a "+json" ending counts.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"application/json", true},
        {"APPLICATION/JSON", true},
        {" application/json ; charset=utf-8", true},
        {"application/problem+json", true},
        {"application/jsonx", false},
        {"application/json-seq", false},
        {"text/json", false},
        {"json", false},
        {"multipart/form-data; boundary=x", false},
    };
    for (const auto& [type, expected] : cases) EXPECT_EQ(is_json_content_type(type), expected) << '"' << type << '"';
}

}  // namespace
}  // namespace qel::http
