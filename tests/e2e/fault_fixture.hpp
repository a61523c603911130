// Shared checks of the fault tests: after each fault the service must keep serving (a /ping and a
// tool call on another server answer correctly), and no process it started may be left behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "process_probe.hpp"

namespace qel::test {

// The document a call of agent-tools' or fault-server's "echo" answers with.
inline std::string echo_document(const std::string& server, const std::string& text) {
    return json{{"tool", server + ".echo"}, {"isError", false}, {"result", text}}.dump();
}

// A /ping and an echo through `server` (an agent-tools or fault-server entry), each with a text
// not sent before, so that a stale or mixed-up answer shows.
inline void expect_serving(const HttpClient& client, const std::string& server, const std::string& when) {
    static std::atomic<int> counter{0};
    SCOPED_TRACE("serving " + when);
    const HttpResult ping = client.get("/ping");
    EXPECT_EQ(ping.status, 200) << ping.error;
    EXPECT_EQ(ping.body, R"({"status":"success","message":"pong"})");
    const std::string text = "still serving " + std::to_string(++counter) + " " + when;
    const HttpResult reply = client.post_json(
        "/call_tool", json{{"agent_name", kAgent}, {"tool_name", server + ".echo"}, {"params", {{"text", text}}}});
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    if (reply.status == 200) {
        EXPECT_EQ(compact(reply), echo_document(server, text));
    }
}

// Waits until every live descendant of `service` is one of `allowed`; names the strays otherwise.
inline void expect_only_children(pid_t service, const std::set<pid_t>& allowed, const std::string& when) {
    std::vector<pid_t> strays;
    const bool settled = eventually(
        [&] {
            strays.clear();
            for (pid_t pid : live_descendants(service))
                if (!allowed.count(pid)) strays.push_back(pid);
            return strays.empty();
        },
        30s, 50ms);
    std::string names;
    for (pid_t pid : strays) names += "\n  " + std::to_string(pid) + ": " + command_line(pid);
    EXPECT_TRUE(settled) << "processes left behind " << when << ":" << names;
}

// Waits until `pid` has ended (a zombie counts as ended).
inline bool ends(pid_t pid, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return !process_alive(pid); }, limit, 50ms);
}

// The fault-server of tests/peers (normal mode) as a local server entry.
inline json fault_server_entry(std::vector<std::string> args = {}) {
    json list = json::array({(agent_peers_dir() / "fault-server.mjs").string()});
    for (auto& arg : args) list.push_back(std::move(arg));
    return json{{"command", node_binary()}, {"args", std::move(list)}};
}

// The process id that fault-server's "pid" tool reports, -1 when the call fails.
inline pid_t fault_server_pid(const AgentService& agent, const std::string& server) {
    const HttpResult reply = agent.call(server + ".pid");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return -1;
    return static_cast<pid_t>(std::stol(reply.json_body()["result"].get<std::string>()));
}

}  // namespace qel::test
