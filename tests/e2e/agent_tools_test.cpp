// Queries, tool listings and tool calls through the HTTP API, with real stdio servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Three third-party servers cover the cases these tests need: alpha answers, broken names a
// command that does not exist, and everything is the reference server. SetUp starts the service
// but none of these servers, so the first request that needs one connects it.
class AgentTools : public ::testing::Test {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        // All three share one file, which fixes their order as alpha, broken, everything; the
        // query for all servers relies on it.
        agent.write_config("servers", {{"alpha", agent_tools_entry("a", agent.scratch("alpha.pid"))},
                                       {"broken", {{"command", "/nonexistent/qel-agent-test-command"}}},
                                       {"everything", everything_entry()}});
        ASSERT_TRUE(agent.start());
    }
    // Gives the names in stored order, so comparing the result checks the order of the members as
    // well as their presence.
    std::vector<std::string> keys(const json& object) const {
        std::vector<std::string> names;
        for (const auto& [key, value] : object.items()) names.push_back(key);
        return names;
    }
    AgentService agent;
};

// Three names give two entries. broken is listed with its error, nosuch is left out without a
// word, and the rest keep the requested order. One server's failure does not change the status of
// the whole reply.
TEST_F(AgentTools, QueryListsReadyAndFailedServersInTheRequestedOrder) {
    const HttpResult reply = agent.query(json::array({"broken", "nosuch", "alpha"}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    json servers = reply.json_body()["servers"];
    ASSERT_EQ(servers.size(), 2u) << reply.body;

    EXPECT_EQ(keys(servers[0]), (std::vector<std::string>{"name", "error"}));
    EXPECT_EQ(servers[0]["name"], "broken");
    EXPECT_FALSE(servers[0]["error"].get<std::string>().empty());

    EXPECT_EQ(keys(servers[1]), (std::vector<std::string>{"name", "description", "prompts", "resources", "tools"}));
    EXPECT_EQ(servers[1]["name"], "alpha");
    EXPECT_EQ(servers[1]["description"], "");
    EXPECT_EQ(servers[1]["prompts"], json::array());
    EXPECT_EQ(servers[1]["resources"], json::array());
    const HttpResult listing = agent.list_tools("alpha");
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_EQ(keys(listing.json_body()), (std::vector<std::string>{"server", "tools"}));
    EXPECT_EQ(listing.json_body()["server"], "alpha");
    // The query and the listing must describe the tools identically, down to the server prefix in
    // each name.
    EXPECT_EQ(servers[1]["tools"], listing.json_body()["tools"]);
    EXPECT_EQ(servers[1]["tools"][0]["name"], "alpha.whoami");
}

TEST_F(AgentTools, QueryByTextEmptyTextAndLists) {
    EXPECT_EQ(compact(agent.query(json::array())), compact(R"({"servers": []})"));
    EXPECT_EQ(compact(agent.query(json::array({"nosuch", "other"}))), compact(R"({"servers": []})"));
    EXPECT_EQ(compact(agent.query("nosuch")), compact(R"({"servers": []})"));

    json one = agent.query("alpha").json_body();
    ASSERT_EQ(one["servers"].size(), 1u);
    EXPECT_EQ(one["servers"][0]["name"], "alpha");

    json all = agent.query("").json_body();
    std::vector<std::string> names;
    for (const auto& server : all["servers"]) names.push_back(server["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "broken", "everything", "qel-mcp"}));
    // Stopped, the servers that failed are tried afresh, as the first query tried them.
    for (const char* failed : {"broken", "qel-mcp"}) agent.stop_server(failed);
    EXPECT_EQ(all, agent.query(json::array({"alpha", "broken", "everything", "qel-mcp"})).json_body());
}

// The first mention connects alpha and reads its tools; the second is answered from the client
// that now holds them.
TEST_F(AgentTools, DuplicateNamesAreDescribedTwiceTheSecondTimeWithoutContact) {
    json twice = agent.query(json::array({"alpha", "alpha"})).json_body();
    ASSERT_EQ(twice["servers"].size(), 2u);
    EXPECT_EQ(twice["servers"][0], twice["servers"][1]);
    EXPECT_FALSE(twice["servers"][0].contains("error"));
    // A client that holds tools is taken as it is: no ping for a query.
    EXPECT_EQ(agent.log_count("Client for server alpha is already running"), 0u);
}

TEST_F(AgentTools, RichSchemaBecomesAFunctionDescription) {
    json tools = agent.list_tools("alpha").json_body()["tools"];
    // Stays null if no tool has the name, and the comparison below then fails with "null" as the
    // actual text.
    json rich;
    for (const auto& tool : tools) {
        if (tool["name"] == "alpha.rich") rich = tool;
    }
    // Compares dumped text, so the order of the members counts too. Each property carries a
    // description, empty for "mode" and "paths", and the nullable "maybe" keeps both of its types.
    EXPECT_EQ(rich.dump(), compact(R"({"name": "alpha.rich", "description": "Searches files.",
        "parameters": {"type": "object", "properties": {
            "query": {"type": "string", "description": "搜索词"},
            "limit": {"type": "integer", "description": "most results"},
            "mode": {"type": "string", "description": ""},
            "filters": {"type": "object", "description": "narrowing"},
            "paths": {"type": "array", "description": ""},
            "maybe": {"type": ["string", "null"], "description": "optional text"}},
          "required": ["query", "mode"]}})"));
}

TEST_F(AgentTools, ReferenceServerToolsAreListedAndCalled) {
    json tools = agent.list_tools("everything").json_body()["tools"];
    bool has_echo = false;
    for (const auto& tool : tools) {
        // rfind() with position 0 can match just at the start, so a result of 0 means that the
        // name begins with the prefix.
        EXPECT_EQ(tool["name"].get<std::string>().rfind("everything.", 0), 0u) << tool.dump();
        EXPECT_EQ(tool["parameters"]["type"], "object");
        has_echo = has_echo || tool["name"] == "everything.echo";
    }
    EXPECT_TRUE(has_echo);
    EXPECT_EQ(compact(agent.call("everything.echo", {{"message", "héllo 世界"}})),
              compact(R"({"tool": "everything.echo", "isError": false, "result": "Echo: héllo 世界"})"));
}

TEST_F(AgentTools, ToolCallResults) {
    struct Case {
        const char* tool;
        json params;
        const char* expected;
    };
    const Case cases[] = {
        {"alpha.echo", {{"text", "ünïcode 文字"}}, R"({"tool": "alpha.echo", "isError": false, "result": "ünïcode 文字"})"},
        {"alpha.fail", json::object(), R"({"tool": "alpha.fail", "isError": true, "result": "the tool failed on purpose"})"},
        {"alpha.nothing", json::object(), R"({"tool": "alpha.nothing", "isError": false, "result": null})"},
        {"alpha.several", json::object(), R"({"tool": "alpha.several", "isError": false, "result": "first\nsecond\nthird"})"},
        {"alpha.picture", json::object(), R"({"tool": "alpha.picture", "isError": false, "result": "[image: image/png, 8 bytes]\ncaption"})"},
        {"alpha.T.U", json::object(), R"({"tool": "alpha.T.U", "isError": false, "result": "T.U was called"})"},
    };
    for (const auto& c : cases) {
        const HttpResult reply = agent.call(c.tool, c.params);
        EXPECT_EQ(reply.status, 200) << c.tool << ": " << reply.body;
        EXPECT_EQ(compact(reply), compact(c.expected)) << c.tool;
    }
}

// These calls end with status 500, in contrast to a tool that ran and reported an error.
TEST_F(AgentTools, ToolCallFailures) {
    struct Case {
        const char* tool;
        const char* detail_part;
    };
    // The cases are a name without a dot, an unknown server, an unknown tool on a working server,
    // and an empty server name. The last leaves nothing between the two spaces of "server  not
    // found".
    const Case cases[] = {
        {"alphawhoami", "alphawhoami"},
        {"nosuch.whoami", "server nosuch not found"},
        {"alpha.nosuchtool", "nosuchtool"},
        {".whoami", "server  not found"},
    };
    for (const auto& c : cases) {
        const HttpResult reply = agent.call(c.tool);
        EXPECT_EQ(reply.status, 500) << c.tool << ": " << reply.body;
        EXPECT_THAT(reply.json_body()["detail"].get<std::string>(), HasSubstr(c.detail_part)) << c.tool;
    }
    // alpha has just refused an unknown tool; its client must still be usable.
    EXPECT_EQ(agent.call("alpha.echo", {{"text", "still serving"}}).status, 200);
}

TEST_F(AgentTools, ListingFailures) {
    const HttpResult unknown = agent.list_tools("nosuch");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(compact(unknown), compact(R"({"detail": "server nosuch not found"})"));
    const HttpResult broken = agent.list_tools("broken");
    EXPECT_EQ(broken.status, 500);
    json failed = agent.query("broken").json_body()["servers"][0];
    // The same summarised message, remembered from the listing's attempt.
    EXPECT_THAT(failed["error"].get<std::string>(), StartsWith(broken.json_body()["detail"].get<std::string>() + " (seen "));
}

// A remote server over HTTP with Server-Sent Events; "url" decides even when "command" is present.
TEST(AgentRemoteServer, ReachedThroughItsUrl) {
    // Declared before the AgentService, so it is destroyed after it and is still running while the
    // service is torn down.
    NodePeer remote("sse-sdk-server.mjs");
    // The first line the peer prints is its port. It must be read before the configuration is
    // written, because the URL contains it.
    const auto port = remote.read_line();
    ASSERT_TRUE(port);
    AgentService agent;
    agent.set_third_party("1");
    // The command does not exist, so a working listing proves that the URL was used.
    agent.write_config("remote", {{"remote", {{"url", "http://127.0.0.1:" + *port + "/sse"},
                                              {"command", "/nonexistent/qel-agent-test-command"}}}});
    ASSERT_TRUE(agent.start());

    const HttpResult listing = agent.list_tools("remote");
    EXPECT_EQ(listing.status, 200) << listing.body;
    const json body = listing.json_body();
    std::vector<std::string> names;
    for (const auto& tool : body.at("tools")) names.push_back(tool.at("name").get<std::string>());
    EXPECT_THAT(names, ::testing::Contains("remote.echo"));
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "über SSE"}})),
              compact(R"({"tool": "remote.echo", "isError": false, "result": "über SSE"})"));
    EXPECT_EQ(compact(agent.stop_server("remote")), compact(R"({"success": true, "message": "Server stopped successfully"})"));
    // The service did not start this process, so its end cannot be the sign of a stop. Instead the
    // peer reports the closed stream, which must be the next line it prints after the port.
    EXPECT_EQ(remote.read_line(), "stream closed");
}

}  // namespace
}  // namespace qel::test
