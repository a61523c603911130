// Remote servers over Streamable HTTP: the reference server by URL (with and without "type"), and
// SDK servers that need a header, drop an answer stream, forget their sessions or no longer
// answer ping.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

// Lines of a peer until one starts with `prefix` (that line without the prefix).
std::optional<std::string> line_starting(NodePeer& peer, const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = peer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return std::nullopt;
}

// How many of the peer's lines within `limit` equal `text`.
int count_lines(NodePeer& peer, const std::string& text, std::chrono::milliseconds limit) {
    int count = 0;
    while (auto line = peer.read_line(limit))
        if (*line == text) ++count;
    return count;
}

std::string echo_answer(const std::string& server, const std::string& text) {
    return json{{"tool", server + ".echo"}, {"isError", false}, {"result", text}}.dump();
}

struct EverythingCase {
    const char* name;
    json extra;  // members added to {"url": ...}
    const char* transport_line;
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const EverythingCase& c, std::ostream* out) { *out << c.name; }

class StreamableEverything : public ::testing::TestWithParam<EverythingCase> {};

TEST_P(StreamableEverything, ListQueryCallStopAndSync) {
    const EverythingCase& c = GetParam();
    NodePeer everything("everything-loopback.mjs", {"streamableHttp"});
    const auto port = line_starting(everything, "port ");
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + *port + "/mcp";
    json entry = {{"url", url}};
    for (const auto& [key, value] : c.extra.items()) entry[key] = value;

    AgentService agent;
    agent.set_third_party("1");
    agent.write_config("remote", {{"everything", entry}});
    ASSERT_TRUE(agent.start());

    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["everything", "qel-mcp"]})"));
    const HttpResult query = agent.query("everything");
    ASSERT_EQ(query.status, 200) << query.body;
    EXPECT_THAT(query.body, HasSubstr("\"everything.echo\""));
    EXPECT_EQ(compact(agent.call("everything.echo", {{"message", "über http"}})),
              compact(R"({"tool": "everything.echo", "isError": false, "result": "Echo: über http"})"));
    EXPECT_EQ(agent.log_count(std::string(c.transport_line) + url), 1u);

    EXPECT_EQ(compact(agent.stop_server("everything")),
              compact(R"({"success": true, "message": "Server stopped successfully"})"));
    EXPECT_TRUE(line_starting(everything, "Received session termination request")) << "no DELETE after the stop";

    // A reconnect reuses the transport found before: no second probe.
    EXPECT_EQ(compact(agent.call("everything.echo", {{"message", "again"}})),
              compact(R"({"tool": "everything.echo", "isError": false, "result": "Echo: again"})"));
    EXPECT_EQ(agent.log_count("Probing " + url), c.extra.empty() ? 1u : 0u);

    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 0, "removed": 0, "changed": 0, "total_servers": 2}, "details": {}})"));
    EXPECT_EQ(compact(agent.call("everything.echo", {{"message", "after sync"}})),
              compact(R"({"tool": "everything.echo", "isError": false, "result": "Echo: after sync"})"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StreamableEverything,
    ::testing::Values(EverythingCase{"Untyped", json::object(), "Using Streamable HTTP transport with URL: "},
                      EverythingCase{"TypeHttp", json{{"type", "http"}}, "Using Streamable HTTP transport with URL: "},
                      EverythingCase{"TransportStreamableHttp", json{{"transport", "streamableHttp"}},
                                     "Using Streamable HTTP transport with URL: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The older transport keeps working through the same entries, with and without "type": "sse".
TEST(StreamableLegacy, SseServerWithAndWithoutType) {
    NodePeer everything("everything-loopback.mjs", {"sse"});
    const auto port = line_starting(everything, "port ");
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + *port + "/sse";
    AgentService agent;
    agent.set_third_party("1");
    agent.write_config("remote", {{"plain", {{"url", url}}}, {"typed", {{"url", url}, {"type", "sse"}}}});
    ASSERT_TRUE(agent.start());
    for (const std::string server : {"plain", "typed"}) {
        EXPECT_EQ(compact(agent.call(server + ".echo", {{"message", "über SSE"}})),
                  json({{"tool", server + ".echo"}, {"isError", false}, {"result", "Echo: über SSE"}}).dump());
    }
    EXPECT_EQ(agent.log_count("Using SSE transport with URL: " + url), 2u);
    EXPECT_EQ(agent.log_count("Probing " + url), 1u);
}

// Entries written for other clients: the URL under another name, and a "type" that names the
// transport the server does not speak, which would fail with a bare HTTP status.
TEST(RemoteEntryMistakes, OtherUrlNamesWorkAndAWrongTypeSaysWhatTheServerSpeaks) {
    NodePeer http_server("everything-loopback.mjs", {"streamableHttp"});
    NodePeer sse_server("everything-loopback.mjs", {"sse"});
    const auto http_port = line_starting(http_server, "port ");
    const auto sse_port = line_starting(sse_server, "port ");
    ASSERT_TRUE(http_port && sse_port);
    const std::string http_url = "http://127.0.0.1:" + *http_port + "/mcp";
    const std::string sse_url = "http://127.0.0.1:" + *sse_port + "/sse";
    struct Case {
        const char* server;
        json entry;
        const char* error_part;  // nullptr: the server is ready
    };
    const std::vector<Case> cases = {
        {"server-url", {{"serverUrl", http_url}}, nullptr},
        {"http-url", {{"httpUrl", http_url}}, nullptr},
        {"sse-on-http", {{"url", http_url}, {"type", "sse"}},
         "; the server does not speak HTTP with Server-Sent Events, which the entry's \"type\" names: it seems to speak "
         "Streamable HTTP (\"type\": \"http\", or no \"type\")"},
        {"http-on-sse", {{"url", sse_url}, {"type", "http"}},
         "; the server does not speak Streamable HTTP, which the entry's \"type\" names: it seems to speak HTTP with "
         "Server-Sent Events (\"type\": \"sse\", or no \"type\")"},
    };
    AgentService agent;
    agent.set_third_party("1");
    json servers = json::object();
    for (const Case& c : cases) servers[c.server] = c.entry;
    agent.write_config("remote", servers);
    ASSERT_TRUE(agent.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const HttpResult reply = agent.query(c.server);
        ASSERT_EQ(reply.status, 200);
        const json entry = reply.json_body()["servers"][0];
        if (c.error_part) {
            EXPECT_THAT(entry.value("error", ""), HasSubstr(c.error_part));
        } else {
            EXPECT_THAT(entry.dump(), HasSubstr("\"" + std::string(c.server) + ".echo\"")) << entry.dump();
        }
    }
}

class StreamableSdkPeer : public ::testing::Test {
   protected:
    // Starts the peer in `mode` and configures it as server "remote" with `extra` members.
    void start(const std::string& mode, json extra = json::object(), json more_servers = json::object()) {
        peer.emplace("streamable-sdk-server.mjs", std::vector<std::string>{mode});
        auto line = peer->read_line();
        ASSERT_TRUE(line);
        port = *line;
        url = "http://127.0.0.1:" + port + "/mcp";
        json entry = {{"url", url}};
        for (const auto& [key, value] : extra.items()) entry[key] = value;
        json servers = {{"remote", entry}};
        for (const auto& [key, value] : more_servers.items()) servers[key] = value;
        agent.set_third_party("1");
        agent.write_config("remote", servers);
        ASSERT_TRUE(agent.start());
    }

    AgentService agent;
    std::optional<NodePeer> peer;
    std::string port;
    std::string url;
};

TEST_F(StreamableSdkPeer, StatefulEventStreamAnswers) {
    start("stateful");
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "eins"}})), echo_answer("remote", "eins"));
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "zwei"}})), echo_answer("remote", "zwei"));
    EXPECT_EQ(compact(agent.stop_server("remote")), compact(R"({"success": true, "message": "Server stopped successfully"})"));
    EXPECT_EQ(line_starting(*peer, "delete"), "");
}

TEST_F(StreamableSdkPeer, StatelessJsonAnswers) {
    start("stateless-json");
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "json"}})), echo_answer("remote", "json"));
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "noch einmal"}})), echo_answer("remote", "noch einmal"));
    EXPECT_EQ(compact(agent.stop_server("remote")), compact(R"({"success": true, "message": "Server stopped successfully"})"));
}

// The key comes from the service's environment and never reaches the log; without it the server
// refuses with 401 and only that server fails, saying why.
TEST_F(StreamableSdkPeer, HeaderFromTheEnvironment) {
    agent.service.set_env("QEL_TEST_API_KEY", "let-me-in");
    start("require-header", {{"headers", {{"X-Api-Key", "${env:QEL_TEST_API_KEY}"}}}});
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "with key"}})), echo_answer("remote", "with key"));
    EXPECT_EQ(line_starting(*peer, "header "), "let-me-in");

    // The same server without the key, configured by a sync.
    agent.write_config("remote", {{"remote", {{"url", url}, {"headers", {{"X-Api-Key", "${env:QEL_TEST_API_KEY}"}}}}},
                                  {"keyless", {{"url", url}}}});
    ASSERT_EQ(agent.sync().status, 200);
    const HttpResult refused = agent.call("keyless.echo", {{"text", "no key"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, HasSubstr("requires authorization"));
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "still"}})), echo_answer("remote", "still"));

    agent.write_config("remote", {{"unset", {{"url", url}, {"headers", {{"X-Api-Key", "${QEL_TEST_UNSET_VARIABLE}"}}}}},
                                  {"oddtype", {{"url", url}, {"type", "websocket"}}}});
    ASSERT_EQ(agent.sync().status, 200);
    const HttpResult unset = agent.call("unset.echo", {{"text", "x"}});
    EXPECT_EQ(unset.status, 500);
    EXPECT_THAT(unset.body, HasSubstr("QEL_TEST_UNSET_VARIABLE"));
    const HttpResult odd = agent.call("oddtype.echo", {{"text", "x"}});
    EXPECT_EQ(odd.status, 500);
    EXPECT_THAT(odd.body, HasSubstr("\\\"websocket\\\""));

    EXPECT_EQ(agent.log_count("let-me-in"), 0u);
    EXPECT_GE(agent.log_count("headers: ['X-Api-Key']"), 1u);
}

// Entries that differ only in "type" or "headers" are different entries for a sync.
TEST_F(StreamableSdkPeer, TypeAndHeadersAreTheEntry) {
    start("stateful");
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "a"}})), echo_answer("remote", "a"));
    for (const json& extra : {json{{"type", "http"}}, json{{"type", "http"}, {"headers", {{"X-Extra", "1"}}}}}) {
        json entry = {{"url", url}};
        for (const auto& [key, value] : extra.items()) entry[key] = value;
        agent.write_config("remote", {{"remote", entry}});
        EXPECT_EQ(agent.sync().json_body()["summary"]["changed"], 1) << extra.dump();
        EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "b"}})), echo_answer("remote", "b"));
    }
}

// A stream that ends before its answer: without event ids the call fails at once; the server
// stays usable.
TEST_F(StreamableSdkPeer, DroppedStreamFailsTheCallAtOnce) {
    start("stateful");
    const HttpResult dropped = agent.call("remote.drop", {{"text", "lost"}});
    EXPECT_EQ(dropped.status, 500);
    EXPECT_THAT(dropped.body, HasSubstr("ended before the response"));
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "next"}})), echo_answer("remote", "next"));
}

// With event ids and a retry time the stream is resumed with GET and Last-Event-ID (besides the
// one GET without it that opens the server's own event stream after the handshake).
TEST_F(StreamableSdkPeer, DroppedStreamIsResumed) {
    start("resumable");
    EXPECT_EQ(compact(agent.call("remote.drop", {{"text", "resumed"}})),
              compact(R"({"tool": "remote.drop", "isError": false, "result": "resumed"})"));
    int without_id = 0;
    std::optional<std::string> resumed_after;
    while ((resumed_after = line_starting(*peer, "get ")) && resumed_after->empty()) ++without_id;
    ASSERT_TRUE(resumed_after) << "no GET with Last-Event-ID";
    EXPECT_LE(without_id, 1) << "more than one GET without Last-Event-ID";
}

// A server restarted between calls has forgotten the session: the next call gets a new one.
// A restarted server no longer knows our session. Servers say so with 404 (the MCP specification)
// or with 400 (the SDK's stateful servers and the reference server): either way the next call goes
// to a new session, and reaches the server once.
struct ForgottenSession {
    const char* mode;
    int status;
};
void PrintTo(const ForgottenSession& c, std::ostream* out) { *out << c.mode; }

class StreamableRestarted : public StreamableSdkPeer, public ::testing::WithParamInterface<ForgottenSession> {};

TEST_P(StreamableRestarted, TheNextCallGetsANewSession) {
    const ForgottenSession& c = GetParam();
    start(c.mode);
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "before"}})), echo_answer("remote", "before"));
    peer.reset();
    std::optional<std::string> again;
    ASSERT_TRUE(eventually([&] {
        peer.emplace("streamable-sdk-server.mjs", std::vector<std::string>{c.mode, port});
        again = peer->read_line(10s);
        return again == port;
    }, 60s, 200ms));
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "after"}})), echo_answer("remote", "after"));
    EXPECT_EQ(count_lines(*peer, "call echo after", 2s), 1);
    EXPECT_GE(agent.log_count("no longer knows our session (HTTP " + std::to_string(c.status) + ")"), 1u);
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "later"}})), echo_answer("remote", "later"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, StreamableRestarted,
                         ::testing::Values(ForgottenSession{"stateful", 404}, ForgottenSession{"stateful-400", 400}),
                         [](const auto& info) { return std::string(info.param.status == 404 ? "NotFound" : "BadRequest"); });

// Ping answered with "method not found" still proves the server alive: no reconnect per call.
TEST_F(StreamableSdkPeer, PingAnsweredWithAnErrorKeepsTheConnection) {
    start("no-ping");
    for (const std::string text : {"1", "2", "3"})
        EXPECT_EQ(compact(agent.call("remote.echo", {{"text", text}})), echo_answer("remote", text));
    EXPECT_EQ(count_lines(*peer, "initialize", 2s), 1);
}

}  // namespace
}  // namespace qel::test
