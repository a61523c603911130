// Servers that speak only MCP 2026-07-28 (no initialize handshake; server/discover, a _meta
// envelope on every request, Mcp-Method / Mcp-Name / Mcp-Param-* headers over HTTP, list changes
// over subscriptions/listen), over stdio and over Streamable HTTP: listed like legacy servers,
// called, cancelled, followed through tool-list changes and restarts, and their header-annotated
// parameters honoured. The fixtures are tests/peers/modern-stdio.mjs and modern-http.mjs.
#include <signal.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "process_probe.hpp"

namespace qel::test {
namespace {

using ::testing::Not;

struct Transport {
    const char* name;
    bool http;
    const char* cancelled_line;  // what the server notes when a running call is ended by the client
};
void PrintTo(const Transport& t, std::ostream* out) { *out << t.name; }

// Either fixture as a server entry; the HTTP one runs beside the service, started by the test.
class ModernServers : public ::testing::TestWithParam<Transport> {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        fs::create_directories(agent.scratch(""));
    }
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }

    fs::path journal(const std::string& server) const { return agent.scratch(server + ".journal"); }

    // The entry of a fixture server named `server`, with the fixture's flags.
    json entry(const std::string& server, std::vector<std::string> flags = {}) {
        flags.push_back("--journal");
        flags.push_back(journal(server).string());
        if (!GetParam().http) {
            json args = json::array({(agent_peers_dir() / "modern-stdio.mjs").string()});
            for (auto& flag : flags) args.push_back(flag);
            return json{{"command", node_binary()}, {"args", std::move(args)}};
        }
        flags.insert(flags.begin(), "0");
        auto& peer = remotes.emplace_back(std::make_unique<NodePeer>("modern-http.mjs", flags));
        const auto port = peer->read_line();
        EXPECT_TRUE(port) << "the HTTP fixture printed no port";
        ports[server] = port.value_or("0");
        return json{{"url", "http://127.0.0.1:" + ports[server] + "/mcp"}};
    }

    std::size_t journal_lines(const std::string& server, const std::string& line) const {
        const std::string text = read_file(journal(server));
        std::size_t count = 0;
        for (auto at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
            if (at == 0 || text[at - 1] == '\n') ++count;
        return count;
    }

    json tool_names(const std::string& server) const {
        const HttpResult reply = agent.list_tools(server);
        EXPECT_EQ(reply.status, 200) << reply.body;
        json names = json::array();
        const json body = reply.status == 200 ? reply.json_body() : json::object();
        for (const auto& tool : body.value("tools", json::array())) names.push_back(tool["name"]);
        return names;
    }

    std::string echo(const std::string& server, const std::string& text) const {
        return agent.call(server + ".echo", {{"text", text}}).body;
    }
    static std::string echo_answer(const std::string& server, const std::string& text) {
        return json{{"tool", server + ".echo"}, {"isError", false}, {"result", text}}.dump();
    }

    AgentService agent;
    std::vector<std::unique_ptr<NodePeer>> remotes;
    std::map<std::string, std::string> ports;
};

// A modern-only server's listing is the one the same tools give through the legacy handshake
// (the fixture started legacy-only), name for name and schema for schema, plain and whole.
TEST_P(ModernServers, ToolsAreListedAsALegacyServerListsThem) {
    agent.write_config("servers", {{"modern", entry("modern")}, {"legacy", entry("legacy", {"--legacy-only"})}});
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(tool_names("modern"), json::parse(R"(["modern.echo", "modern.pid", "modern.slow", "modern.region", "modern.add_tool"])"));
    for (const json& options : {json::object(), json{{"schema", "full"}}, json{{"names", "safe"}}}) {
        SCOPED_TRACE(options.dump());
        json modern_request = {{"server_name", "modern"}}, legacy_request = {{"server_name", "legacy"}};
        modern_request.update(options);
        legacy_request.update(options);
        const HttpResult modern = agent.post("/list_tools", modern_request);
        const HttpResult legacy = agent.post("/list_tools", legacy_request);
        ASSERT_EQ(legacy.status, 200) << legacy.body;
        ASSERT_EQ(modern.status, 200) << modern.body;
        std::string expected = legacy.json_body().dump();
        for (std::string from : {"legacy.", "legacy__", "legacy\""})
            for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from, at))
                expected.replace(at, 6, "modern");
        EXPECT_EQ(modern.json_body().dump(), expected);
    }
}

// A call, and a call whose parameter the server wants mirrored into an Mcp-Param-* header (over
// stdio there is no header; over HTTP the server refuses the call without it).
TEST_P(ModernServers, ToolsAreCalledIncludingAHeaderParameter) {
    agent.write_config("servers", {{"modern", entry("modern")}});
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(echo("modern", "über modern"), echo_answer("modern", "über modern"));
    EXPECT_EQ(compact(agent.call("modern.region", {{"region", "eu-west"}, {"query", "count"}})),
              compact(R"({"tool": "modern.region", "isError": false, "result": "count in eu-west"})"));
    if (GetParam().http) {
        EXPECT_EQ(journal_lines("modern", "post tools/call region"), 1u) << read_file(journal("modern"));
    }
}

// A tool whose x-mcp-header annotation a Streamable HTTP client must refuse (on a number) is left
// out; the server's other tools stay listed and callable. Over stdio no header is ever sent, and
// the SDK's own client keeps such a tool there.
TEST_P(ModernServers, AToolWithAnInvalidHeaderAnnotationIsLeftOut) {
    if (!GetParam().http) GTEST_SKIP() << "x-mcp-header concerns HTTP requests only";
    agent.write_config("servers", {{"modern", entry("modern", {"--bad-header"})}});
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(tool_names("modern"), json::parse(R"(["modern.echo", "modern.pid", "modern.slow", "modern.region", "modern.add_tool"])"));
    EXPECT_EQ(agent.call("modern.bad_header", {{"ratio", 0.5}}).status, 500);
    EXPECT_EQ(echo("modern", "still here"), echo_answer("modern", "still here"));
}

// Stopping the server while a call runs ends the call at once, and the server sees it end:
// notifications/cancelled over stdio, the request's stream closed over HTTP.
TEST_P(ModernServers, AStopCancelsARunningCallAtTheServer) {
    agent.write_config("servers", {{"modern", entry("modern")}});
    ASSERT_TRUE(agent.start());
    auto slow = std::async(std::launch::async, [&] { return agent.call("modern.slow"); });
    ASSERT_TRUE(eventually([&] { return journal_lines("modern", "started slow") == 1; })) << slow.get().body;
    EXPECT_EQ(compact(agent.stop_server("modern")), compact(R"({"success": true, "message": "Server stopped successfully"})"));
    ASSERT_EQ(slow.wait_for(60s), std::future_status::ready) << "the stop waited for the call";
    EXPECT_EQ(compact(slow.get()), compact(R"({"detail": "Tool call cancelled: server modern was stopped"})"));
    EXPECT_TRUE(eventually([&] { return journal_lines("modern", GetParam().cancelled_line) == 1; }))
        << "the server was not told: " << read_file(journal("modern"));
    EXPECT_EQ(echo("modern", "after the stop"), echo_answer("modern", "after the stop"));
}

// A tool the server adds is listed and callable without the server being restarted.
TEST_P(ModernServers, AnAddedToolIsListedWithoutARestart) {
    agent.write_config("servers", {{"modern", entry("modern")}});
    ASSERT_TRUE(agent.start());
    const HttpResult pid = agent.call("modern.pid");
    ASSERT_EQ(pid.status, 200) << pid.body;
    EXPECT_THAT(tool_names("modern"), Not(::testing::Contains("modern.fresh")));

    ASSERT_EQ(agent.call("modern.add_tool", {{"name", "fresh"}}).status, 200);
    EXPECT_TRUE(eventually([&] {
        const json names = tool_names("modern");
        return std::find(names.begin(), names.end(), "modern.fresh") != names.end();
    })) << tool_names("modern").dump();
    EXPECT_EQ(compact(agent.call("modern.fresh")),
              compact(R"({"tool": "modern.fresh", "isError": false, "result": "added fresh"})"));
    EXPECT_EQ(agent.call("modern.pid").body, pid.body) << "the same server process all along";
}

// The server process ends (stdio: killed; HTTP: killed and started again at the same address):
// the next call reaches the new one.
TEST_P(ModernServers, TheNextCallAfterARestartIsServed) {
    agent.write_config("servers", {{"modern", entry("modern")}});
    ASSERT_TRUE(agent.start());
    const HttpResult first = agent.call("modern.pid");
    ASSERT_EQ(first.status, 200) << first.body;
    const pid_t old_pid = std::stoi(first.json_body()["result"].get<std::string>());
    ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
    if (GetParam().http) {
        remotes.clear();  // reaps it
        // The port was just released; a listen that loses a race with another socket is retried.
        ASSERT_TRUE(eventually([&] {
            remotes.clear();
            auto& peer = remotes.emplace_back(std::make_unique<NodePeer>(
                "modern-http.mjs", std::vector<std::string>{ports["modern"], "--journal", journal("modern").string()}));
            return peer->read_line(10s) == ports["modern"];
        }, 60s, 200ms));
    } else {
        ASSERT_TRUE(eventually([&] { return process_gone(old_pid); }));
    }
    EXPECT_EQ(echo("modern", "after the restart"), echo_answer("modern", "after the restart"));
    const HttpResult second = agent.call("modern.pid");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(second.json_body()["result"], first.json_body()["result"]);
}

INSTANTIATE_TEST_SUITE_P(Transports, ModernServers,
                         ::testing::Values(Transport{"Stdio", false, "cancelled slow"},
                                           Transport{"Http", true, "closed tools/call slow"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
