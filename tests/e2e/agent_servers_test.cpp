// Starting, stopping and lazily connecting servers through the HTTP API, with real stdio servers.
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs on a fresh fixture object, so it has its own AgentService and shares no children,
// logs or configuration with another. SetUp switches third-party servers on but does not start the
// service: a test first writes its configuration and then calls start() itself. The pid file an
// agent-tools child writes identifies the process, which lets a test tell a kept client from a
// replaced one, and log_count() shows which path the service took where the reply alone would not.
class AgentServers : public ::testing::Test {
   protected:
    // The argument is pasted into the SQL as a literal, so "1" is stored as the integer 1, not as
    // text.
    void SetUp() override { agent.set_third_party("1"); }
    fs::path pid_file(const std::string& name) const { return agent.scratch(name + ".pid"); }
    AgentService agent;
};

// Follows one child by its pid: no pid file before the start, the same pid after a second start,
// and no process after the stop. A second stop still reports success, so both calls can be
// repeated without an error.
TEST_F(AgentServers, StartIsLazyStartTwiceIsAlreadyRunningStopEndsTheChild) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());

    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["alpha", "qel-mcp"]})"));
    EXPECT_FALSE(fs::exists(pid_file("alpha"))) << "nothing is started before it is needed";

    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"success": true, "message": "Server started successfully"})"));
    const pid_t first = read_pid(pid_file("alpha"));
    // read_pid() gives -1 for empty text, and kill() takes -1 as every process the user may
    // signal, so the later process_gone() checks need a positive pid.
    ASSERT_GT(first, 0);
    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"success": true, "message": "Server is already running."})"));
    EXPECT_EQ(read_pid(pid_file("alpha")), first);
    EXPECT_FALSE(process_gone(first));
    EXPECT_EQ(agent.log_count("Successfully started server: alpha"), 1u);

    EXPECT_EQ(compact(agent.stop_server("alpha")), compact(R"({"success": true, "message": "Server stopped successfully"})"));
    // Polled, because kill(pid, 0) keeps succeeding for a child that has exited until its parent
    // reaps it.
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    EXPECT_EQ(compact(agent.stop_server("alpha")), compact(R"({"success": true, "message": "Server is not running."})"));
}

TEST_F(AgentServers, NamesWithoutLockAreRefused) {
    ASSERT_TRUE(agent.start());
    // Both requests are sent, start before stop, while the list is built; the loop then looks at
    // the two finished replies.
    for (const auto& reply : {agent.start_server("nosuch"), agent.stop_server("nosuch")}) {
        EXPECT_EQ(reply.status, 500);
        // The text ends in a full stop here, unlike the "server nosuch not found" of tool calls
        // and listings, and the comparison is exact.
        EXPECT_EQ(compact(reply), compact(R"({"detail": "server nosuch not found."})"));
    }
}

TEST_F(AgentServers, ToolCallConnectsOnFirstUse) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());
    json me = agent.whoami("alpha");
    EXPECT_EQ(me["tag"], "a");
    // The pid the server reports and the one in its file must agree; other tests rely on this when
    // they use one in place of the other.
    EXPECT_EQ(me["pid"], read_pid(pid_file("alpha")));
    // The second call finds the client connected and pings it first.
    EXPECT_EQ(agent.whoami("alpha")["pid"], me["pid"]);
    // The equal pid shows that the same process answered; this line shows that the service got
    // there by checking its existing client.
    EXPECT_TRUE(agent.service.wait_for_log("Client for server alpha is already running"));
}

TEST_F(AgentServers, DeadClientIsReplacedByTheNextToolCallButNotByAListing) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());
    const pid_t first = agent.whoami("alpha")["pid"].get<pid_t>();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return process_gone(first); }));

    // Described from the old client's tool list, without contact.
    const HttpResult listing = agent.list_tools("alpha");
    EXPECT_EQ(listing.status, 200) << listing.body;
    EXPECT_FALSE(listing.json_body()["tools"].empty());
    EXPECT_EQ(read_pid(pid_file("alpha")), first);
    EXPECT_EQ(agent.log_count("exists but not working"), 0u);

    // The call that finds the client dead reaches only the new server, once.
    const std::string journal = agent.scratch("journal").string();
    EXPECT_EQ(agent.call("alpha.note", {{"journal", journal}, {"label", "once"}}).status, 200);
    EXPECT_EQ(read_file(journal), "once\n");
    const pid_t second = agent.whoami("alpha")["pid"].get<pid_t>();
    EXPECT_NE(second, first);
    EXPECT_EQ(agent.log_count("Client for server alpha exists but not working: "), 1u);
}

// A server that no longer answers pings but still answers calls is alive for a call (its answer
// proves it); a start request, which pings alone, gives it up after the ping limit.
TEST_F(AgentServers, UnansweredPingFailsAStartButNotACallThatIsAnswered) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());

    const pid_t first = agent.whoami("alpha")["pid"].get<pid_t>();
    ASSERT_EQ(agent.call("alpha.ignore-pings").status, 200);
    EXPECT_EQ(agent.whoami("alpha")["pid"], first);
    EXPECT_EQ(agent.log_count("exists but not working"), 0u);

    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"success": true, "message": "Server started successfully"})"));
    EXPECT_EQ(agent.log_count("server alpha exists but not working, restarting..."), 1u);
    const pid_t second = read_pid(pid_file("alpha"));
    EXPECT_NE(second, first);
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    EXPECT_EQ(agent.whoami("alpha")["pid"], second);
}

// The ping goes with the call, its answer not awaited: a server that answers pings late answers
// the call first. The server still sees a ping before each call.
TEST_F(AgentServers, LatePingAnswersDoNotHoldTheCall) {
    const fs::path wire = agent.scratch("wire");
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"), {"--wire-journal", wire.string()})}});
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(agent.call("alpha.slow-pings", {{"ms", 3000}}).status, 200);

    EXPECT_EQ(compact(agent.call("alpha.echo", {{"text", "at once"}})),
              compact(R"({"tool": "alpha.echo", "isError": false, "result": "at once"})"));
    EXPECT_EQ(read_file(wire), "call slow-pings\nping\ncall echo\n") << "the answer came before the ping's";
    EXPECT_TRUE(eventually([&] { return read_file(wire) == "call slow-pings\nping\ncall echo\npong\n"; }));
    EXPECT_EQ(agent.log_count("exists but not working"), 0u);
}

TEST_F(AgentServers, CallsOnOneServerOverlapWhileAnotherServerProceeds) {
    const fs::path wire = agent.scratch("wire");
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"), {"--wire-journal", wire.string()})},
                                 {"beta", agent_tools_entry("b", pid_file("beta"))}});
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(agent.start_server("alpha").json_body()["success"], true);
    const std::string release = agent.scratch("release").string();

    std::vector<std::future<HttpResult>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return agent.call("alpha.overlap", {{"release", release}}); }));
    const auto calls_seen = [&] {
        const std::string text = read_file(wire);
        std::size_t count = 0;
        for (auto at = text.find("call overlap"); at != std::string::npos; at = text.find("call overlap", at + 1)) ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return calls_seen() == 3; })) << read_file(wire);

    // Another server connects and answers while alpha's calls run.
    EXPECT_EQ(agent.whoami("beta")["tag"], "b");
    write_file(release, "");
    for (auto& call : calls) EXPECT_EQ(compact(call.get()), compact(R"({"tool": "alpha.overlap", "isError": false, "result": "3"})"));

    // On the wire, each call follows a ping of its own.
    int pings_ahead = 0;
    std::istringstream lines(read_file(wire));
    for (std::string line; std::getline(lines, line);) {
        if (line == "ping") ++pings_ahead;
        if (line.rfind("call ", 0) == 0) {
            EXPECT_GE(--pings_ahead, 0) << read_file(wire);
        }
    }
    EXPECT_EQ(agent.log_count("Client for server alpha is already running"), 3u) << "each call's ping proved the client";
}

// "maxConcurrentCalls": calls beyond it wait, and are served in arrival order.
TEST_F(AgentServers, CallsBeyondTheLimitWaitInArrivalOrder) {
    json limited = agent_tools_entry("a", pid_file("alpha"));
    limited["maxConcurrentCalls"] = 1;
    json invalid = agent_tools_entry("z", pid_file("zero"));
    invalid["maxConcurrentCalls"] = 0;
    agent.write_config("tools", {{"alpha", limited}, {"zero", invalid}});
    ASSERT_TRUE(agent.start());
    const std::string journal = agent.scratch("journal").string();
    const std::string release = agent.scratch("release").string();

    std::vector<std::future<HttpResult>> calls;
    for (const std::string label : {"first", "second", "third"}) {
        const std::size_t before = agent.log_count("agent.handle - DEBUG - Calling tool: alpha.hold");
        calls.push_back(std::async(std::launch::async, [&, label] {
            return agent.call("alpha.hold", {{"journal", journal}, {"release", release}, {"label", label}});
        }));
        ASSERT_TRUE(eventually([&] { return agent.log_count("agent.handle - DEBUG - Calling tool: alpha.hold") == before + 1; }));
    }
    ASSERT_TRUE(eventually([&] { return read_file(journal) == "first start\n"; }));
    write_file(release, "");
    for (auto& call : calls) EXPECT_EQ(call.get().status, 200);
    EXPECT_EQ(read_file(journal), "first start\nfirst end\nsecond start\nsecond end\nthird start\nthird end\n");

    const HttpResult refused = agent.call("zero.echo", {{"text", "x"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(compact(refused),
              compact(R"({"detail": "Invalid \"maxConcurrentCalls\" for server zero: a positive integer is needed"})"));
}

TEST_F(AgentServers, CommandThatCannotBeStarted) {
    agent.write_config("broken", {{"broken", {{"command", "/nonexistent/qel-agent-test-command"}}}});
    ASSERT_TRUE(agent.start());

    json started = agent.start_server("broken").json_body();
    EXPECT_EQ(started["success"], false);
    EXPECT_THAT(started["error"].get<std::string>(), StartsWith("Failed to start server broken: "));
    EXPECT_EQ(std::vector<std::string>({"success", "error"}),
              (std::vector<std::string>{started.begin().key(), std::next(started.begin()).key()}));
    // No client was kept for it.
    EXPECT_EQ(compact(agent.stop_server("broken")), compact(R"({"success": true, "message": "Server is not running."})"));

    const HttpResult call = agent.call("broken.anything");
    EXPECT_EQ(call.status, 500);
    EXPECT_FALSE(call.json_body()["detail"].get<std::string>().empty());
    // The next request answers that failure at once; after a stop, the next one tries again.
    const HttpResult remembered = agent.call("broken.anything");
    EXPECT_EQ(remembered.status, 500);
    EXPECT_THAT(remembered.json_body()["detail"].get<std::string>(),
                StartsWith(call.json_body()["detail"].get<std::string>() + " (seen "));
    EXPECT_EQ(agent.log_count("Connecting to MCP server: broken"), 2u);
    agent.stop_server("broken");
    EXPECT_EQ(agent.call("broken.anything").status, 500);
    EXPECT_EQ(agent.log_count("Connecting to MCP server: broken"), 3u);
    EXPECT_EQ(agent.log_count("Try to cleanup client: broken"), 3u);
}

// A connect that fails after the child started must not leave that child behind.
TEST_F(AgentServers, FailedConnectLeavesNoChildBehind) {
    // With --no-tools the child starts and writes its pid, but the connect fails with "Method not
    // found", so there is a live process to clean up.
    agent.write_config("tools", {{"notools", agent_tools_entry("n", pid_file("notools"), {"--no-tools"})}});
    ASSERT_TRUE(agent.start());

    const HttpResult call = agent.call("notools.whoami");
    EXPECT_EQ(call.status, 500);
    EXPECT_THAT(call.json_body()["detail"].get<std::string>(), HasSubstr("Method not found"));
    // Read before the next start, whose child overwrites the same file.
    const pid_t by_call = read_pid(pid_file("notools"));
    ASSERT_GT(by_call, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(by_call); }));

    json started = agent.start_server("notools").json_body();
    EXPECT_EQ(started["success"], false);
    EXPECT_THAT(started["error"].get<std::string>(), StartsWith("Failed to start server notools: "));
    const pid_t by_start = read_pid(pid_file("notools"));
    EXPECT_NE(by_start, by_call);
    EXPECT_TRUE(eventually([&] { return process_gone(by_start); }));
    // Released through the client's own cleanup each time, not left to chance.
    EXPECT_EQ(agent.log_count("Try to cleanup client: notools"), 2u);
}

TEST_F(AgentServers, ServerThatEndsBeforeTheHandshake) {
    agent.write_config("tools", {{"early", agent_tools_entry("e", pid_file("early"), {"--exit-at-start"})}});
    ASSERT_TRUE(agent.start());
    const HttpResult listing = agent.list_tools("early");
    EXPECT_EQ(listing.status, 500);
    EXPECT_FALSE(listing.json_body()["detail"].get<std::string>().empty());
    const pid_t pid = read_pid(pid_file("early"));
    // A valid pid proves that the child did run, so the 500 comes from its early end and not from
    // a command that could not be started.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(agent.log_count("Try to cleanup client: early"), 1u);
    EXPECT_EQ(agent.list_servers().status, 200) << "the service keeps serving";
}

}  // namespace
}  // namespace qel::test
