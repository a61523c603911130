// Starting, stopping and lazily connecting servers through the HTTP API, with real stdio servers.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AgentServers : public ::testing::Test {
   protected:
    void SetUp() override { agent.set_third_party("1"); }
    fs::path pid_file(const std::string& name) const { return agent.scratch(name + ".pid"); }
    AgentService agent;
};

TEST_F(AgentServers, StartIsLazyStartTwiceIsAlreadyRunningStopEndsTheChild) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());

    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["alpha", "qel-mcp"]})"));
    EXPECT_FALSE(fs::exists(pid_file("alpha"))) << "nothing is started before it is needed";

    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"success": true, "message": "Server started successfully"})"));
    const pid_t first = read_pid(pid_file("alpha"));
    ASSERT_GT(first, 0);
    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"success": true, "message": "Server is already running."})"));
    EXPECT_EQ(read_pid(pid_file("alpha")), first);
    EXPECT_FALSE(process_gone(first));
    EXPECT_EQ(agent.log_count("Successfully started server: alpha"), 1u);

    EXPECT_EQ(compact(agent.stop_server("alpha")), compact(R"({"success": true, "message": "Server stopped successfully"})"));
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    EXPECT_EQ(compact(agent.stop_server("alpha")), compact(R"({"success": true, "message": "Server is not running."})"));
}

TEST_F(AgentServers, NamesWithoutLockAreRefused) {
    ASSERT_TRUE(agent.start());
    for (const auto& reply : {agent.start_server("nosuch"), agent.stop_server("nosuch")}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(compact(reply), compact(R"({"detail": "server nosuch not found."})"));
    }
}

TEST_F(AgentServers, ToolCallConnectsOnFirstUse) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());
    json me = agent.whoami("alpha");
    EXPECT_EQ(me["tag"], "a");
    EXPECT_EQ(me["pid"], read_pid(pid_file("alpha")));
    // The second call finds the client connected and pings it first.
    EXPECT_EQ(agent.whoami("alpha")["pid"], me["pid"]);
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

    const pid_t second = agent.whoami("alpha")["pid"].get<pid_t>();
    EXPECT_NE(second, first);
    EXPECT_EQ(agent.log_count("Client for server alpha exists but not working: "), 1u);
}

// A server that keeps its connection but no longer answers pings is given up after the ping limit.
TEST_F(AgentServers, UnansweredPingCountsAsFailedForToolCallsAndStarts) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    ASSERT_TRUE(agent.start());

    const pid_t first = agent.whoami("alpha")["pid"].get<pid_t>();
    ASSERT_EQ(agent.call("alpha.ignore-pings").status, 200);
    const pid_t second = agent.whoami("alpha")["pid"].get<pid_t>();
    EXPECT_NE(second, first);
    EXPECT_EQ(agent.log_count("Client for server alpha exists but not working: "), 1u);
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));

    ASSERT_EQ(agent.call("alpha.ignore-pings").status, 200);
    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"success": true, "message": "Server started successfully"})"));
    EXPECT_EQ(agent.log_count("server alpha exists but not working, restarting..."), 1u);
    const pid_t third = read_pid(pid_file("alpha"));
    EXPECT_NE(third, second);
    EXPECT_TRUE(eventually([&] { return process_gone(second); }));
    EXPECT_EQ(agent.whoami("alpha")["pid"], third);
}

TEST_F(AgentServers, CallsOnOneServerAreSerialisedWhileAnotherServerProceeds) {
    agent.write_config("tools", {{"alpha", agent_tools_entry("a", pid_file("alpha"))},
                                 {"beta", agent_tools_entry("b", pid_file("beta"))}});
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(agent.start_server("alpha").json_body()["success"], true);
    const std::string journal = agent.scratch("journal").string();
    const std::string release = agent.scratch("release").string();

    auto first = std::async(std::launch::async, [&] {
        return agent.call("alpha.hold", {{"journal", journal}, {"release", release}, {"label", "first"}});
    });
    ASSERT_TRUE(eventually([&] { return read_file(journal) == "first start\n"; }));
    auto second = std::async(std::launch::async, [&] {
        return agent.call("alpha.note", {{"journal", journal}, {"label", "second"}});
    });
    ASSERT_TRUE(agent.service.wait_for_log("Calling tool: alpha.note"));

    // Another server connects and answers while alpha is busy.
    EXPECT_EQ(agent.whoami("beta")["tag"], "b");
    EXPECT_EQ(read_file(journal), "first start\n") << "the second call on alpha must wait for the first";

    write_file(release, "");
    const HttpResult first_reply = first.get();
    const HttpResult second_reply = second.get();
    EXPECT_EQ(first_reply.status, 200) << first_reply.body;
    EXPECT_EQ(second_reply.status, 200) << second_reply.body;
    EXPECT_EQ(read_file(journal), "first start\nfirst end\nsecond\n");
    EXPECT_EQ(agent.log_count("Client for server alpha is already running"), 2u) << "each call pings first";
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
    agent.write_config("tools", {{"notools", agent_tools_entry("n", pid_file("notools"), {"--no-tools"})}});
    ASSERT_TRUE(agent.start());

    const HttpResult call = agent.call("notools.whoami");
    EXPECT_EQ(call.status, 500);
    EXPECT_THAT(call.json_body()["detail"].get<std::string>(), HasSubstr("Method not found"));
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
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(agent.log_count("Try to cleanup client: early"), 1u);
    EXPECT_EQ(agent.list_servers().status, 200) << "the service keeps serving";
}

}  // namespace
}  // namespace qel::test
