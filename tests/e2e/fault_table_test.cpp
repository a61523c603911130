// Faults of the MCP servers the service hosts: a stdio server that dies during a call, one that
// stops answering, a remote server restarted under a session, and many servers at a shutdown.
// Each case shows that the service keeps serving, answers correctly afterwards and leaves no
// process behind.
#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FaultTable : public ::testing::Test {
   protected:
    void SetUp() override { agent.set_third_party("1"); }
    // A failed case must not leave a stopped or orphaned server behind for the next one.
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }
    fs::path pid_file(const std::string& name) const { return agent.scratch(name + ".pid"); }
    pid_t other_pid() const { return read_pid(pid_file("other")); }
    AgentService agent;
};

// How a stdio server goes away while a tool call waits on it.
struct DeathCase {
    const char* name;
    int signal;  // sent by the test while agent-tools' "hold" runs; 0: fault-server's "die" ends the server itself
};
// Named in test listings by its name rather than its bytes.
void PrintTo(const DeathCase& c, std::ostream* out) { *out << c.name; }


class StdioServerDiesDuringACall : public FaultTable, public ::testing::WithParamInterface<DeathCase> {
   protected:
    // The victim's process id as the server itself reports it, -1 when the call fails.
    pid_t victim_pid() const {
        if (GetParam().signal == 0) return fault_server_pid(agent, "victim");
        return agent.whoami("victim")["pid"].get<pid_t>();
    }
};

TEST_P(StdioServerDiesDuringACall, TheCallFailsClearlyAndTheNextCallStartsAReplacement) {
    const DeathCase& c = GetParam();
    const json victim = c.signal == 0 ? fault_server_entry() : agent_tools_entry("v", pid_file("victim"));
    agent.write_config("servers", {{"victim", victim}, {"other", agent_tools_entry("o", pid_file("other"))}});
    ASSERT_TRUE(agent.start());
    expect_serving(agent.service.client(), "other", "before the fault");
    const pid_t first = victim_pid();
    ASSERT_GT(first, 0);

    const std::string journal = agent.scratch("journal").string();
    auto call = std::async(std::launch::async, [&] {
        if (c.signal == 0) return agent.call("victim.die");
        return agent.call("victim.hold", {{"journal", journal}, {"release", agent.scratch("never").string()}, {"label", "held"}});
    });
    if (c.signal != 0) {
        // The tool runs on the server: the death comes in the middle of the call.
        ASSERT_TRUE(eventually([&] { return read_file(journal) == "held start\n"; }));
        ASSERT_EQ(::kill(first, c.signal), 0);
    }
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the call must not wait for ever on a dead server";
    const HttpResult failed = call.get();
    EXPECT_EQ(failed.status, 500) << failed.body;
    const std::string detail = failed.status == 500 ? failed.json_body()["detail"].get<std::string>() : "";
    EXPECT_THAT(detail, ::testing::AnyOf(HasSubstr("closed"), HasSubstr("ended"), HasSubstr("exited"))) << detail;
    EXPECT_TRUE(ends(first));

    const pid_t second = victim_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(compact(agent.call("victim.echo", {{"text", "after the death"}})), echo_document("victim", "after the death"));
    expect_serving(agent.service.client(), "other", "after the fault");
    expect_only_children(agent.service.pid(), {second, other_pid()}, "after the replacement");
}

INSTANTIATE_TEST_SUITE_P(Cases, StdioServerDiesDuringACall,
                         ::testing::Values(DeathCase{"KilledBySigkill", SIGKILL}, DeathCase{"EndedBySigterm", SIGTERM},
                                           DeathCase{"ExitsByItself", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that is alive but answers nothing (stopped by SIGSTOP): the pings that went with the
// next calls run out, the client is replaced, and each call is sent once more, on the new client
// only (the stopped one never reads them).
TEST_F(FaultTable, ServerThatStopsAnsweringIsReplacedAfterThePingLimit) {
    agent.write_config("servers", {{"alpha", agent_tools_entry("a", pid_file("alpha"))},
                                   {"other", agent_tools_entry("o", pid_file("other"))}});
    ASSERT_TRUE(agent.start());
    const pid_t first = agent.whoami("alpha")["pid"].get<pid_t>();
    expect_serving(agent.service.client(), "other", "before the fault");
    ASSERT_EQ(::kill(first, SIGSTOP), 0);

    auto pinged = std::async(std::launch::async, [&] { return agent.call("alpha.whoami"); });
    // The handle's line comes just before the call goes to alpha: the next call follows it.
    // (Each call also has the route's line with the same words: counting both, the first
    // call alone made two, and a poll that came late saw four.) As generous as the waits below:
    // under the sanitizers, beside the heaviest tests, the request itself may take long.
    const std::string queues = "agent.handle - DEBUG - Calling tool: alpha.whoami";
    ASSERT_TRUE(eventually([&] { return agent.log_count(queues) == 2; }, 90s)) << agent.service.log_text();
    const std::string journal = agent.scratch("journal").string();
    auto queued = std::async(std::launch::async, [&] {
        return agent.call("alpha.note", {{"journal", journal}, {"label", "queued"}});
    });
    // Other servers are not held up while alpha's ping waits.
    expect_serving(agent.service.client(), "other", "while the ping waits");

    ASSERT_EQ(pinged.wait_for(90s), std::future_status::ready);
    const HttpResult first_reply = pinged.get();
    ASSERT_EQ(first_reply.status, 200) << first_reply.body;
    const pid_t second = json::parse(first_reply.json_body()["result"].get<std::string>())["pid"].get<pid_t>();
    EXPECT_NE(second, first);
    ASSERT_EQ(queued.wait_for(90s), std::future_status::ready) << "the lock must be released after the failed ping";
    EXPECT_EQ(compact(queued.get()), compact(R"({"tool": "alpha.note", "isError": false, "result": "queued"})"));
    EXPECT_EQ(read_file(journal), "queued\n");
    EXPECT_EQ(agent.log_count("Client for server alpha exists but not working: "), 1u);
    // The stopped process cannot act on a closed stdin or SIGTERM: only the final SIGKILL ends it.
    EXPECT_TRUE(ends(first));
    expect_serving(agent.service.client(), "other", "after the fault");
    expect_only_children(agent.service.pid(), {second, other_pid()}, "after the replacement");
}

// A remote server over Server-Sent Events that ends and is started again at the same address.
struct RestartCase {
    const char* name;
    int signal;            // how the first server process ends
    bool call_while_down;  // whether a call is made between the end and the restart
};
// Named in test listings by its name rather than its bytes.
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }


class SseServerRestarted : public FaultTable, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SseServerRestarted, TheNextCallReconnects) {
    const RestartCase& c = GetParam();
    std::optional<NodePeer> remote(std::in_place, "sse-restartable.mjs", std::vector<std::string>{"0", "first"});
    const auto port = remote->read_line();
    ASSERT_TRUE(port);
    agent.write_config("servers", {{"remote", {{"url", "http://127.0.0.1:" + *port + "/sse"}}},
                                   {"other", agent_tools_entry("o", pid_file("other"))}});
    ASSERT_TRUE(agent.start());
    const json first = agent.whoami("remote");
    EXPECT_EQ(first["tag"], "first");

    ASSERT_EQ(::kill(first["pid"].get<pid_t>(), c.signal), 0);
    remote.reset();  // reaps it
    if (c.call_while_down) {
        const HttpResult down = agent.call("remote.echo", {{"text", "nobody there"}});
        EXPECT_EQ(down.status, 500) << down.body;
        EXPECT_FALSE(down.json_body()["detail"].get<std::string>().empty());
    }
    expect_serving(agent.service.client(), "other", "while the remote server is down");

    // The port was just released; a listen that loses a race with another socket is retried.
    std::optional<std::string> again;
    ASSERT_TRUE(eventually([&] {
        remote.emplace("sse-restartable.mjs", std::vector<std::string>{*port, "second"});
        again = remote->read_line(10s);
        return again == port;
    }, 60s, 200ms));

    if (c.call_while_down) {
        // The failed connect is remembered for a while; a start asks at once.
        const HttpResult remembered = agent.call("remote.echo", {{"text", "still remembered"}});
        EXPECT_EQ(remembered.status, 500);
        EXPECT_THAT(remembered.body, ::testing::HasSubstr(" (seen "));
        EXPECT_EQ(agent.start_server("remote").json_body()["success"], true);
    }
    const json second = agent.whoami("remote");
    EXPECT_EQ(second["tag"], "second");
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "über SSE again"}})), echo_document("remote", "über SSE again"));
    expect_serving(agent.service.client(), "other", "after the restart");
    expect_only_children(agent.service.pid(), {other_pid()}, "after the reconnect");
}

INSTANTIATE_TEST_SUITE_P(Cases, SseServerRestarted,
                         ::testing::Values(RestartCase{"KilledThenRestarted", SIGKILL, false},
                                           RestartCase{"TerminatedThenRestarted", SIGTERM, false},
                                           RestartCase{"CalledWhileDownThenRestarted", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Servers that ignore the end of their input and SIGTERM take seconds each to end (the close
// sequence's two waits, then SIGKILL). Closed one after another, ten of them would take the
// session manager's whole stop time (40 s); side by side the shutdown ends well within it, and
// none is left.
TEST_F(FaultTable, StubbornServersAreClosedSideBySideAtShutdown) {
    constexpr int count = 10;
    json servers = json::object();
    for (int i = 0; i < count; ++i) servers["s" + std::to_string(i)] = fault_server_entry({"stubborn"});
    agent.write_config("stubborn", servers);
    ASSERT_TRUE(agent.start());
    const HttpResult query = agent.query("");
    ASSERT_EQ(query.status, 200) << query.body;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) children.push_back(fault_server_pid(agent, "s" + std::to_string(i)));

    const HttpResult reply = agent.service.client().request("POST", "/shutdown", "");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(agent.service.wait_exit(25s), 0);
    for (pid_t pid : children) EXPECT_TRUE(ends(pid, 5s)) << pid;
    // Every close had begun before the first of them came to SIGKILL.
    const std::string log = agent.service.log_text();
    const std::size_t first_kill = log.find("ignored SIGTERM, sending SIGKILL");
    ASSERT_NE(first_kill, std::string::npos) << log;
    for (int i = 0; i < count; ++i) {
        const std::size_t close = log.find("Try to cleanup client: s" + std::to_string(i) + "\n");
        EXPECT_LT(close, first_kill) << "s" << i << " was closed only after another had ended";
    }
}

// A hundred connected stdio servers, then POST /shutdown: status 0 and every child gone.
TEST_F(FaultTable, HundredConnectedServersAllEndAtShutdown) {
    constexpr int count = 100;
    json servers = json::object();
    for (int i = 0; i < count; ++i) {
        const std::string name = "s" + std::to_string(i);
        servers[name] = agent_tools_entry(name, pid_file(name));
    }
    agent.write_config("many", servers);
    ASSERT_TRUE(agent.start());

    // Started a few at a time, the way several assistant windows would.
    constexpr int lanes = 8;
    std::vector<std::future<int>> starters;
    for (int lane = 0; lane < lanes; ++lane) {
        starters.push_back(std::async(std::launch::async, [&, lane] {
            int started = 0;
            for (int i = lane; i < count; i += lanes) {
                const HttpResult reply = agent.start_server("s" + std::to_string(i));
                if (reply.status == 200 && reply.json_body()["success"] == true) ++started;
            }
            return started;
        }));
    }
    int started = 0;
    for (auto& starter : starters) started += starter.get();
    ASSERT_EQ(started, count);

    std::set<pid_t> children;
    for (int i = 0; i < count; ++i) children.insert(read_pid(pid_file("s" + std::to_string(i))));
    EXPECT_EQ(children.size(), static_cast<std::size_t>(count));
    for (pid_t pid : children) EXPECT_TRUE(process_alive(pid)) << pid;
    // Every server answers, each with its own tag.
    for (int i = 0; i < count; i += 9) EXPECT_EQ(agent.whoami("s" + std::to_string(i))["tag"], "s" + std::to_string(i));
    expect_serving(agent.service.client(), "s99", "with a hundred servers");

    const HttpResult reply = agent.service.client().request("POST", "/shutdown", "");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(agent.service.wait_exit(60s), 0);
    std::vector<pid_t> left;
    eventually([&] {
        left.clear();
        for (pid_t pid : children)
            if (process_alive(pid)) left.push_back(pid);
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << left.size() << " servers outlived the service";
    EXPECT_FALSE(fs::exists(instance_file()));
}

}  // namespace
}  // namespace qel::test
