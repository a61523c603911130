// Tools of connected servers as function descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/baseagent.hpp"
#include "util/unicode_space.hpp"

namespace qel {
namespace {

TEST(UnicodeSpace, TrimsWhiteSpaceOfEveryKindAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"ascii blanks and controls", " \t\n\v\f\r text \r\n", "text"},
        {"no-break space U+00A0", "\u00A0text\u00A0", "text"},
        {"ideographic space U+3000", "\u3000\u3000说明\u3000", "说明"},
        {"en quad .. hair space", "\u2000\u2005\u200Atext\u2009", "text"},
        {"line and paragraph separators", "\u2028text\u2029", "text"},
        {"narrow no-break, math space, ogham", "\u202F\u205F\u1680text", "text"},
        {"next line U+0085 and file separators", "\u0085\x1C\x1Ftext\x1D\x1E", "text"},
        {"inner white space stays", " a \u3000 b ", "a \u3000 b"},
        {"zero-width space is not white space", "\u200Btext\u200B", "\u200Btext\u200B"},
        {"byte-order mark is not white space", "\uFEFFtext", "\uFEFFtext"},
        {"only white space", " \u00A0\u3000 ", ""},
        {"empty", "", ""},
        {"invalid UTF-8 is kept", "\xC2 text \xA0", "\xC2 text \xA0"},
        {"overlong encoding of a space is not a space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"multibyte text next to spaces", "\u00A0é\u00A0", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.expected) << c.name;
}

TEST(FunctionDescription, ConvertsToolRecords) {
    struct Case {
        const char* name;
        const char* tool;
        const char* expected;
    };
    const Case cases[] = {
        {"name joined by one full stop, empty schema",
         R"({"name": "echo", "description": "Echo it", "inputSchema": {}})",
         R"({"name":"srv.echo","description":"Echo it","parameters":{"type":"object","properties":{},"required":[]}})"},
        {"absent schema and absent description", R"({"name": "t"})",
         R"({"name":"srv.t","description":"","parameters":{"type":"object","properties":{},"required":[]}})"},
        {"null description", R"({"name": "t", "description": null, "inputSchema": null})",
         R"({"name":"srv.t","description":"","parameters":{"type":"object","properties":{},"required":[]}})"},
        {"description trimmed of Unicode white space",
         "{\"name\": \"t\", \"description\": \"\\u3000\\u00a0 Adds numbers.\\n\\t\\u2003\"}",
         R"({"name":"srv.t","description":"Adds numbers.","parameters":{"type":"object","properties":{},"required":[]}})"},
        {"only type and description survive, in that order, keeping property order",
         R"({"name": "t", "inputSchema": {"type": "object", "properties": {
              "z": {"description": "last letter", "type": "integer", "minimum": 1, "enum": [1, 2]},
              "a": {"type": "object", "properties": {"inner": {"type": "string"}}, "default": {}},
              "m": {"type": "array", "items": {"type": "string"}, "description": "list"}},
            "required": ["z", "a"], "additionalProperties": false, "$schema": "x"}})",
         R"({"name":"srv.t","description":"","parameters":{"type":"object","properties":{
              "z":{"type":"integer","description":"last letter"},
              "a":{"type":"object","description":""},
              "m":{"type":"array","description":"list"}},"required":["z","a"]}})"},
        {"missing type becomes string; a type list and odd values are taken as found",
         R"({"name": "t", "inputSchema": {"properties": {
              "untyped": {"description": "d"},
              "either": {"type": ["string", "null"]},
              "empty": {},
              "null-description": {"type": "number", "description": null}}}})",
         R"({"name":"srv.t","description":"","parameters":{"type":"object","properties":{
              "untyped":{"type":"string","description":"d"},
              "either":{"type":["string","null"],"description":""},
              "empty":{"type":"string","description":""},
              "null-description":{"type":"number","description":null}},"required":[]}})"},
        {"required taken over unchanged, properties absent",
         R"({"name": "t", "inputSchema": {"type": "object", "required": "weird"}})",
         R"({"name":"srv.t","description":"","parameters":{"type":"object","properties":{},"required":"weird"}})"},
        {"tool name with full stops stays whole", R"({"name": "a.b", "inputSchema": {"type": "object"}})",
         R"({"name":"srv.a.b","description":"","parameters":{"type":"object","properties":{},"required":[]}})"},
        {"non-ASCII names and texts", R"({"name": "搜索", "description": "查找文件", "inputSchema": {"properties": {"路径": {"type": "string", "description": "目录"}}}})",
         R"({"name":"srv.搜索","description":"查找文件","parameters":{"type":"object","properties":{"路径":{"type":"string","description":"目录"}},"required":[]}})"},
    };
    for (const auto& c : cases) {
        const json actual = function_description("srv", json::parse(c.tool));
        EXPECT_EQ(actual.dump(), json::parse(c.expected).dump()) << c.name;
    }
}

TEST(FunctionDescription, FailsForSchemasThatAreNotObjects) {
    const char* tools[] = {
        R"({"name": "t", "inputSchema": {"properties": [{"type": "string"}]}})",
        R"({"name": "t", "inputSchema": {"properties": null}})",
        R"({"name": "t", "inputSchema": {"properties": {"flag": true}}})",
        R"({"name": "t", "inputSchema": {"properties": {"x": "string"}}})",
        R"({"name": "t", "inputSchema": ["not", "an", "object"]})",
    };
    for (const char* tool : tools) {
        bool failed = false;
        try {
            function_description("srv", json::parse(tool));
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << tool;
    }
}

TEST(FunctionDescription, FullSchemaAndSafeNames) {
    struct Case {
        const char* name;
        FunctionFormat format;
        std::string tool;
        std::string expected;
    };
    const FunctionFormat full{true, false};
    const std::string schema = R"({"type": "object", "$defs": {"ext": {"enum": ["md", "txt"]}}, "properties": {
        "query": {"type": "string", "default": "x", "format": "regex"},
        "untyped": {"description": "anything"},
        "paths": {"type": "array", "items": {"type": "string"}},
        "either": {"anyOf": [{"type": "string"}, {"$ref": "#/$defs/ext"}]},
        "remote": {"$ref": "https://example.invalid/schema.json"},
        "filters": {"type": "object", "properties": {"ext": {"$ref": "#/$defs/ext"}}},
        "flag": true},
      "required": ["query"]})";
    const Case cases[] = {
        {"the schema whole, no type invented, then title and annotations", full,
         R"({"name": "find", "title": "Find files", "description": " Finds. ", "annotations": {"readOnlyHint": true},
             "inputSchema": )" + schema + "}",
         R"({"name": "srv.find", "description": "Finds.", "parameters": )" + schema +
             R"(, "title": "Find files", "annotations": {"readOnlyHint": true}})"},
        {"no schema: an object without properties; nothing more without title or annotations", full,
         R"({"name": "t"})", R"({"name": "srv.t", "description": "", "parameters": {"type": "object", "properties": {}}})"},
        {"a title among the annotations (2025-03-26)", full,
         R"({"name": "t", "inputSchema": {"type": "object"}, "annotations": {"title": "T", "destructiveHint": false}})",
         R"({"name": "srv.t", "description": "", "parameters": {"type": "object"}, "title": "T",
             "annotations": {"title": "T", "destructiveHint": false}})"},
        {"safe names, plain schema", {false, true}, R"({"name": "T.U", "title": "ignored here"})",
         R"({"name": "srv__T_U_8d4c83df", "description": "", "parameters": {"type": "object", "properties": {}, "required": []}})"},
        {"both", {true, true}, R"({"name": "echo", "inputSchema": {"type": "object", "properties": {"m": {}}}})",
         R"({"name": "srv__echo", "description": "", "parameters": {"type": "object", "properties": {"m": {}}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(function_description("srv", json::parse(c.tool), c.format).dump(), json::parse(c.expected).dump())
            << c.name;
    }
    EXPECT_THROW(function_description("srv", json::parse(R"({"name": "t", "inputSchema": [1]})"), full),
                 std::runtime_error);
}

std::shared_ptr<MCPClient> client_with_tools(const std::string& name, const char* tools_json) {
    auto client = std::make_shared<MCPClient>();
    client->name = name;
    for (const auto& tool : json::parse(tools_json)) client->tools.push_back(tool);
    return client;
}

TEST(QueryFunctionList, FollowsTheNamesAndSkipsServersWithoutClient) {
    BaseAgent agent;
    agent.mcp_clients["s1"] = client_with_tools("s1", R"([{"name": "a"}, {"name": "b"}])");
    agent.mcp_clients["s2"] = client_with_tools("s2", R"([{"name": "c", "description": " C "}])");
    agent.mcp_clients["empty"] = client_with_tools("empty", "[]");

    const auto names_of = [](const std::vector<json>& functions) {
        std::vector<std::string> names;
        for (const auto& f : functions) names.push_back(f["name"].get<std::string>());
        return names;
    };
    EXPECT_THAT(names_of(agent.query_function_list({"s2", "missing", "s1", "empty"})),
                ::testing::ElementsAre("s2.c", "s1.a", "s1.b"));
    EXPECT_THAT(names_of(agent.query_function_list({"s1", "s1"})), ::testing::ElementsAre("s1.a", "s1.b", "s1.a", "s1.b"));
    EXPECT_TRUE(agent.query_function_list({}).empty());
    EXPECT_EQ(agent.query_function_list({"s2"}).front()["description"], "C");
    // Each format is converted on its own, also after another one was.
    EXPECT_EQ(agent.query_function_list({"s1"}, {false, true}).front()["name"], "s1__a");
    EXPECT_EQ(agent.query_function_list({"s1"}).front()["name"], "s1.a");
}

}  // namespace
}  // namespace qel
