// Re-reading the configuration while the service runs.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

// SetUp leaves a running service that knows two servers, alpha from its own file and the built-in
// qel-mcp, so the totals in the tests start from 2. A test then edits the files or the setting on
// disk and calls sync() to have the service take them up. If start() fails, the fatal assertion in
// SetUp keeps the test body from running.
class AgentSync : public ::testing::Test {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        agent.write_config("alpha", {{"alpha", alpha_entry("v1")}});
        ASSERT_TRUE(agent.start());
    }
    // The pid file is the same for each tag, so entries for "v1" and "v2" differ in the tag
    // argument alone.
    json alpha_entry(const std::string& tag) const { return agent_tools_entry(tag, agent.scratch("alpha.pid")); }
    AgentService agent;
};

// The built-in server counts towards total_servers, and "details" is an empty object when there is
// nothing to name.
TEST_F(AgentSync, NoChange) {
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 0, "removed": 0, "changed": 0, "total_servers": 2}, "details": {}})"));
    EXPECT_EQ(agent.log_count("Sync summary - Added: 0, Removed: 0, Changed: 0"), 1u);
    EXPECT_EQ(agent.log_count("Server synchronization completed"), 1u);
}

// A sync appends new servers, so beta lands behind the built-in one, while a fresh start puts the
// built-in one last. The order of the list therefore depends on how a server came in.
TEST_F(AgentSync, AddedServerComesLastAndIsNotStarted) {
    agent.write_config("beta", {{"beta", agent_tools_entry("b", agent.scratch("beta.pid"))}});
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 1, "removed": 0, "changed": 0, "total_servers": 3},
        "details": {"added_servers": ["beta"]}})"));
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["alpha", "qel-mcp", "beta"]})"));
    EXPECT_FALSE(fs::exists(agent.scratch("beta.pid")));
    EXPECT_EQ(agent.whoami("beta")["tag"], "b");

    // After a restart the scan order holds: configured servers before the built-in one.
    ASSERT_EQ(agent.service.stop(), 0);
    ASSERT_TRUE(agent.start());
    json listed = agent.list_servers().json_body()["servers"];
    // Just the last place and the size are checked: alpha and beta sit in separate files, so their
    // order relative to each other follows the directory entries.
    EXPECT_EQ(listed.back(), "qel-mcp");
    EXPECT_EQ(listed.size(), 3u);
}

// The tag is part of the arguments, so going from "v1" to "v2" changes the entry. The sync closes
// the old client, and the whoami call at the end connects with the new arguments.
TEST_F(AgentSync, ChangedArgumentsCloseTheClientAndTheNextCallUsesThem) {
    json before = agent.whoami("alpha");
    ASSERT_EQ(before["tag"], "v1");
    const pid_t old_pid = before["pid"].get<pid_t>();

    agent.write_config("alpha", {{"alpha", alpha_entry("v2")}});
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 0, "removed": 0, "changed": 1, "total_servers": 2},
        "details": {"changed_servers": ["alpha"]}})"));
    EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
    EXPECT_EQ(agent.log_count("Closed client for changed server: alpha"), 1u);
    // A changed server keeps its place before qel-mcp; it is not removed and appended again.
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["alpha", "qel-mcp"]})"));
    EXPECT_EQ(agent.whoami("alpha")["tag"], "v2");
}

TEST_F(AgentSync, ReorderedMembersAreNoChange) {
    const pid_t pid = agent.whoami("alpha")["pid"].get<pid_t>();
    json entry = alpha_entry("v1");
    entry["env"] = {{"A", "1"}, {"B", "2"}};
    agent.write_config("alpha", {{"alpha", entry}});
    // Adding "env" is a real change, so this sync closes the first client and makes the entry with
    // A and B the baseline for the comparison below.
    ASSERT_EQ(agent.sync().json_body()["summary"]["changed"], 1);

    // The same values in another order at both levels: env, args, command instead of command,
    // args, env, and B before A inside "env".
    json reordered = {{"env", {{"B", "2"}, {"A", "1"}}}, {"args", entry["args"]}, {"command", entry["command"]}};
    agent.write_config("alpha", {{"alpha", reordered}});
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 0, "removed": 0, "changed": 0, "total_servers": 2}, "details": {}})"));
    const pid_t reconnected = agent.whoami("alpha")["pid"].get<pid_t>();
    // The pid differs because of the earlier real change, not because of the reordering.
    EXPECT_NE(reconnected, pid);
    EXPECT_TRUE(process_gone(pid));

    // An untouched server keeps its connection through a sync.
    agent.write_config("beta", {{"beta", agent_tools_entry("b", agent.scratch("beta.pid"))}});
    ASSERT_EQ(agent.sync().json_body()["summary"]["added"], 1);
    // The equal pid shows that adding beta left alpha's client connected.
    EXPECT_EQ(agent.whoami("alpha")["pid"], reconnected);
}

// Removal ends the running child and also drops the name, so later requests for alpha get the same
// replies as for a name that was never configured.
TEST_F(AgentSync, DeletedFileRemovesTheServerAndEndsItsChild) {
    const pid_t pid = agent.whoami("alpha")["pid"].get<pid_t>();
    agent.remove_config("alpha");
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 0, "removed": 1, "changed": 0, "total_servers": 1},
        "details": {"removed_servers": ["alpha"]}})"));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(agent.log_count("Closed client for removed server: alpha"), 1u);
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["qel-mcp"]})"));
    // The tool call's message has no full stop and the start's has one; both are compared exactly.
    EXPECT_EQ(compact(agent.call("alpha.whoami")), compact(R"({"detail": "server alpha not found"})"));
    EXPECT_EQ(compact(agent.start_server("alpha")), compact(R"({"detail": "server alpha not found."})"));
}

TEST_F(AgentSync, SwitchingThirdPartyServersOffAndOn) {
    // One file, so that the order of the servers does not depend on the order of directory entries.
    agent.write_config("alpha", {{"alpha", alpha_entry("v1")}, {"beta", agent_tools_entry("b", agent.scratch("beta.pid"))}});
    // alpha is written again with an identical entry, so beta is the one difference this sync
    // finds.
    ASSERT_EQ(agent.sync().json_body()["summary"]["added"], 1);
    const pid_t pid = agent.whoami("alpha")["pid"].get<pid_t>();

    // The configuration file stays on disk. With the setting at 0 both of its servers count as
    // removed, which leaves the built-in one and a total of 1.
    agent.set_third_party("0");
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 0, "removed": 2, "changed": 0, "total_servers": 1},
        "details": {"removed_servers": ["alpha", "beta"]}})"));
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["qel-mcp"]})"));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));

    // The unchanged file is read again and both servers count as added, giving 1 + 2 = 3; the
    // whoami call below then has to start a new child for alpha.
    agent.set_third_party("1");
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 2, "removed": 0, "changed": 0, "total_servers": 3},
        "details": {"added_servers": ["alpha", "beta"]}})"));
    EXPECT_EQ(agent.whoami("alpha")["tag"], "v1");
}

// The first sync leaves alpha, qel-mcp, beta and gamma. The second file version drops beta, gives
// gamma a new tag and adds delta, and alpha's file is deleted: 4 - 2 + 1 = 3 servers. gamma keeps
// its place and delta goes to the end.
TEST_F(AgentSync, AddRemoveAndChangeTogether) {
    agent.write_config("beta", {{"beta", agent_tools_entry("b", agent.scratch("beta.pid"))},
                                {"gamma", agent_tools_entry("g", agent.scratch("gamma.pid"))}});
    ASSERT_EQ(agent.sync().json_body()["summary"]["added"], 2);
    agent.write_config("beta", {{"gamma", agent_tools_entry("g2", agent.scratch("gamma.pid"))},
                                {"delta", agent_tools_entry("d", agent.scratch("delta.pid"))}});
    agent.remove_config("alpha");
    EXPECT_EQ(compact(agent.sync()), compact(R"({"sync_completed": true,
        "summary": {"added": 1, "removed": 2, "changed": 1, "total_servers": 3},
        "details": {"added_servers": ["delta"], "removed_servers": ["alpha", "beta"], "changed_servers": ["gamma"]}})"));
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["qel-mcp", "gamma", "delta"]})"));
}

// A request that waits for the lock of a server that a sync removes meanwhile finds it gone.
TEST_F(AgentSync, RequestsWaitingForARemovedServerFindItGone) {
    ASSERT_EQ(agent.start_server("alpha").json_body()["success"], true);
    const std::string journal = agent.scratch("journal").string();
    const std::string release = agent.scratch("release").string();
    auto holding = std::async(std::launch::async, [&] {
        return agent.call("alpha.hold", {{"journal", journal}, {"release", release}, {"label", "hold"}});
    });
    // The journal line proves that the tool is running, and so that alpha is busy, before the sync
    // begins.
    ASSERT_TRUE(eventually([&] { return read_file(journal) == "hold start\n"; }));

    agent.remove_config("alpha");
    auto syncing = std::async(std::launch::async, [&] { return agent.sync(); });
    // Makes sure that the sync has got as far as removing alpha before the other requests are
    // sent.
    ASSERT_TRUE(agent.service.wait_for_log("Removing server: alpha"));
    auto querying = std::async(std::launch::async, [&] { return agent.query("alpha"); });
    ASSERT_TRUE(agent.service.wait_for_log("Querying servers: alpha"));
    auto stopping = std::async(std::launch::async, [&] { return agent.stop_server("alpha"); });
    ASSERT_TRUE(agent.service.wait_for_log("Stopping server: alpha"));
    auto calling = std::async(std::launch::async, [&] { return agent.call("alpha.whoami"); });
    // The handle's line, just before the call queues on alpha's lock (the route's line comes earlier).
    ASSERT_TRUE(agent.service.wait_for_log("agent.handle - DEBUG - Calling tool: alpha.whoami"));

    // Written once all the requests are known to be under way. The held call must still answer
    // with the cancellation and not with the tool's own result.
    write_file(release, "");
    // The removal does not wait behind the call that held the lock: it cancels it.
    EXPECT_EQ(compact(holding.get()), compact(R"({"detail": "Tool call cancelled: server alpha was stopped"})"));
    EXPECT_EQ(syncing.get().json_body()["summary"]["removed"], 1);
    // A name unknown from the outset is left out of a query's answer; alpha was known when the
    // query arrived, so it gets an entry with an error.
    EXPECT_EQ(compact(querying.get()),
              compact(R"({"servers": [{"name": "alpha", "error": "Server alpha not found in configuration"}]})"));
    // The stop finds no client left and reports success, not the "not found." error that an
    // unknown name gets.
    EXPECT_EQ(compact(stopping.get()), compact(R"({"success": true, "message": "Server is not running."})"));
    // This wording, with a capital S and "in configuration", differs from the "server alpha not
    // found" of a call sent after the removal is complete.
    EXPECT_EQ(compact(calling.get()), compact(R"({"detail": "Server alpha not found in configuration"})"));
}

}  // namespace
}  // namespace qel::test
