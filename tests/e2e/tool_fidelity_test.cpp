// What the assistant sees of tools: every item of a result, whole schemas on request, names that
// model APIs accept, and tool lists that follow the server's changes.
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

const char* const shapes_schema = R"({"type": "object", "$defs": {"unit": {"enum": ["c", "f"]}},
    "properties": {
      "mode": {"enum": ["fast", "exact"], "default": "fast"},
      "paths": {"type": "array", "items": {"type": "string", "format": "uri"}},
      "limit": {"anyOf": [{"type": "integer", "minimum": 1}, {"type": "null"}]},
      "filter": {"type": "object", "properties": {"ext": {"type": "string"}, "unit": {"$ref": "#/$defs/unit"}}},
      "anything": {"description": "no type at all"}},
    "required": ["mode"], "additionalProperties": false})";

json fidelity_entry(const std::string& tag) {
    return json{{"command", node_binary()},
                {"args", json::array({(agent_peers_dir() / "fidelity-server.mjs").string(), "--tag", tag, "--schema",
                                      json::parse(shapes_schema).dump()})}};
}

const std::string long_server = "a-server-whose-name-is-longer-than-the-part-kept";

class ToolFidelity : public ::testing::Test {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        agent.write_config("servers", {{"fid", fidelity_entry("fid")},
                                       {"files.v2", fidelity_entry("dotted")},
                                       {"files_v2", fidelity_entry("underscored")},
                                       {long_server, fidelity_entry("long")},
                                       {"everything", everything_entry()}});
        ASSERT_TRUE(agent.start());
    }
    HttpResult call_full(const std::string& tool, const json& params = json::object()) const {
        return agent.post("/call_tool", {{"tool_name", tool}, {"params", params}, {"full_result", true}});
    }
    json tools_of(const std::string& server, const json& options = json::object()) const {
        json body = {{"server_name", server}};
        body.update(options);
        const HttpResult reply = agent.post("/list_tools", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? reply.json_body()["tools"] : json::array();
    }
    // The tool of that name, or null.
    static json find_tool(const json& tools, const std::string& name) {
        for (const auto& tool : tools)
            if (tool["name"] == name) return tool;
        return nullptr;
    }
    AgentService agent;
};

TEST_F(ToolFidelity, EveryItemOfAResultPlainAndFull) {
    const char* png = R"({"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"})";
    struct Case {
        const char* tool;
        const char* result;
        std::string content;
        const char* structured;  // null when the server sends none
    };
    const Case cases[] = {
        {"image-only", "[image: image/png, 8 bytes]", "[" + std::string(png) + "]", nullptr},
        {"text-image-text", "above\n[image: image/png, 8 bytes]\nbelow",
         R"([{"type": "text", "text": "above"}, )" + std::string(png) + R"(, {"type": "text", "text": "below"}])", nullptr},
        {"resource-link", "[resource_link: README.md, file:///project/README.md]",
         R"([{"type": "resource_link", "uri": "file:///project/README.md", "name": "README.md", "mimeType": "text/markdown"}])",
         nullptr},
        {"blob", "[resource: application/octet-stream, 5 bytes]",
         R"([{"type": "resource", "resource": {"uri": "file:///project/logo.bin", "mimeType": "application/octet-stream", "blob": "AAECAwQ="}}])",
         nullptr},
        {"structured-only", R"({"temperature":21.5,"conditions":"sunny"})", "[]",
         R"({"temperature": 21.5, "conditions": "sunny"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const std::string tool = std::string("fid.") + c.tool;
        json plain{{"tool", tool}, {"isError", false}, {"result", c.result}};
        EXPECT_EQ(compact(agent.call(tool)), plain.dump());
        json full = plain;
        full["content"] = json::parse(c.content);
        if (c.structured) full["structuredContent"] = json::parse(c.structured);
        // The SDK orders an item's members as it likes; the members of the answer are in our order.
        const json answer = call_full(tool).json_body();
        EXPECT_EQ(nlohmann::json::parse(answer.dump()), nlohmann::json::parse(full.dump())) << answer.dump();
        std::vector<std::string> members;
        for (const auto& [key, value] : answer.items()) members.push_back(key);
        std::vector<std::string> expected_members{"tool", "isError", "result", "content"};
        if (c.structured) expected_members.push_back("structuredContent");
        EXPECT_EQ(members, expected_members);
    }
}

TEST_F(ToolFidelity, TheWholeSchemaOnlyWhenAskedFor) {
    const json plain = find_tool(tools_of("fid"), "fid.shapes");
    ASSERT_FALSE(plain.is_null());
    EXPECT_EQ(plain.dump(), compact(R"({"name": "fid.shapes", "description": "", "parameters": {"type": "object",
        "properties": {"mode": {"type": "string", "description": ""}, "paths": {"type": "array", "description": ""},
          "limit": {"type": "string", "description": ""}, "filter": {"type": "object", "description": ""},
          "anything": {"type": "string", "description": "no type at all"}},
        "required": ["mode"]}})"));

    const json full_tools = tools_of("fid", {{"schema", "full"}});
    const json full = find_tool(full_tools, "fid.shapes");
    ASSERT_FALSE(full.is_null());
    EXPECT_EQ(full.dump(), json({{"name", "fid.shapes"},
                                  {"description", ""},
                                  {"parameters", json::parse(shapes_schema)},
                                  {"title", "Shapes"},
                                  {"annotations", {{"readOnlyHint", true}}}})
                                .dump());
    const HttpResult query = agent.post("/query_server", {{"server_names", "fid"}, {"schema", "full"}});
    ASSERT_EQ(query.status, 200) << query.body;
    EXPECT_EQ(query.json_body()["servers"][0]["tools"], full_tools);
}

TEST_F(ToolFidelity, SafeNamesAreAcceptedByModelsDistinctAndCallable) {
    const json names = json::array({"fid", "files.v2", "files_v2", long_server});
    const json dotted = agent.query(names).json_body()["servers"];
    const HttpResult reply = agent.post("/query_server", {{"server_names", names}, {"names", "safe"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json safe = reply.json_body()["servers"];
    ASSERT_EQ(safe.size(), dotted.size());

    const std::regex rule("^[A-Za-z0-9_-]{1,64}$");
    std::set<std::string> seen;
    for (std::size_t s = 0; s < safe.size(); ++s) {
        ASSERT_EQ(safe[s]["tools"].size(), dotted[s]["tools"].size()) << safe[s].dump();
        for (std::size_t t = 0; t < safe[s]["tools"].size(); ++t) {
            const std::string name = safe[s]["tools"][t]["name"];
            const std::string dotted_name = dotted[s]["tools"][t]["name"];
            EXPECT_TRUE(std::regex_match(name, rule)) << name;
            EXPECT_TRUE(seen.insert(name).second) << name << " twice";
            // These tools tell who answered: server tag, tool name, process.
            const std::string tool = dotted_name.substr(names[s].get<std::string>().size() + 1);
            if (tool != "whoami" && tool != "T.U" && tool != "T_U" && !tool.starts_with("long_")) continue;
            const HttpResult by_safe = agent.call(name);
            const HttpResult by_dots = agent.call(dotted_name);
            ASSERT_EQ(by_safe.status, 200) << name << ": " << by_safe.body;
            ASSERT_EQ(by_dots.status, 200) << dotted_name << ": " << by_dots.body;
            EXPECT_EQ(by_safe.json_body()["result"], by_dots.json_body()["result"]) << name;
            EXPECT_EQ(by_safe.json_body()["tool"], name);
        }
    }
    EXPECT_EQ(agent.call("files_v2__whoami").json_body()["result"].get<std::string>().rfind("underscored whoami", 0), 0u);
    EXPECT_THAT(agent.call("nosuch__whoami").json_body()["detail"].get<std::string>(), HasSubstr("server nosuch not found"));
    EXPECT_EQ(agent.call("fid__nosuch").status, 500);
}

TEST_F(ToolFidelity, AnnouncedToolChangesAreListedAndCalledWithoutARestart) {
    const json before = agent.call("fid.whoami").json_body();
    EXPECT_TRUE(find_tool(tools_of("fid"), "fid.fresh").is_null());

    ASSERT_EQ(agent.call("fid.add-tool", {{"name", "fresh"}}).status, 200);
    EXPECT_FALSE(find_tool(tools_of("fid"), "fid.fresh").is_null());
    EXPECT_FALSE(find_tool(tools_of("fid", {{"names", "safe"}}), "fid__fresh").is_null());
    EXPECT_THAT(agent.call("fid__fresh").json_body()["result"].get<std::string>(), HasSubstr("fid fresh"));

    ASSERT_EQ(agent.call("fid.remove-tool", {{"name", "fresh"}}).status, 200);
    const json after = agent.query("fid").json_body()["servers"][0]["tools"];
    EXPECT_TRUE(find_tool(after, "fid.fresh").is_null());
    const HttpResult gone = agent.call("fid.fresh");
    EXPECT_EQ(gone.status, 500);
    EXPECT_THAT(gone.json_body()["detail"].get<std::string>(), HasSubstr("Tool fresh not found"));
    EXPECT_EQ(agent.call("fid.whoami").json_body(), before) << "the same server process all along";
}

// The reference server's image, resource-link and structured tools.
TEST_F(ToolFidelity, ReferenceServerResults) {
    const HttpResult image = call_full("everything.get-tiny-image");
    ASSERT_EQ(image.status, 200) << image.body;
    const std::string data = image.json_body()["content"][1]["data"];
    const std::size_t bytes = data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
    EXPECT_EQ(image.json_body()["result"], "Here's the image you requested:\n[image: image/png, " + std::to_string(bytes) +
                                               " bytes]\nThe image above is the MCP logo.");
    EXPECT_EQ(agent.call("everything.get-tiny-image").json_body()["result"], image.json_body()["result"]);

    const HttpResult links = call_full("everything.get-resource-links", {{"count", 2}});
    ASSERT_EQ(links.status, 200) << links.body;
    std::string expected;
    const json link_items = links.json_body()["content"];
    for (const auto& item : link_items) {
        if (!expected.empty()) expected += '\n';
        expected += item["type"] == "text" ? item["text"].get<std::string>()
                                           : "[resource_link: " + item["name"].get<std::string>() + ", " +
                                                 item["uri"].get<std::string>() + "]";
    }
    EXPECT_EQ(link_items.size(), 3u);
    EXPECT_EQ(links.json_body()["result"], expected);

    const HttpResult weather = call_full("everything.get-structured-content", {{"location", "Chicago"}});
    ASSERT_EQ(weather.status, 200) << weather.body;
    EXPECT_EQ(json::parse(weather.json_body()["result"].get<std::string>()), weather.json_body()["structuredContent"]);

    const json tools = tools_of("everything", {{"schema", "full"}});
    const json tiny = find_tool(tools, "everything.get-tiny-image");
    EXPECT_EQ(tiny.at("title"), "Get Tiny Image Tool");
    EXPECT_EQ(tiny.at("annotations").at("readOnlyHint"), true);
    const json structured = find_tool(tools, "everything.get-structured-content");
    EXPECT_EQ(structured.at("parameters").at("properties").at("location").at("enum"),
              json::array({"New York", "Chicago", "Los Angeles"}));
}

}  // namespace
}  // namespace qel::test
