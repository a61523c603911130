// The agent handle's tables, refusals and reconfiguration, on an agent whose scan is scripted and
// whose servers are never connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handle/agenthandle.hpp"
#include "host_log_capture.hpp"
#include "run_loop.hpp"

namespace qel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Entries go in one by one in document order. The json type keeps the order of members and the
// table the order of insertion, so a literal such as {"c": ..., "a": ...} gives a table that lists
// c before a, which the order checks below depend on.
ServerTable table_of(const char* json_text) {
    ServerTable table;
    const json parsed = json::parse(json_text);
    for (const auto& [name, entry] : parsed.items()) table[name] = entry;
    return table;
}

std::vector<std::string> table_names(const ServerTable& table) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : table) names.push_back(name);
    return names;
}

// The lock table iterates by name, unlike the server table, so what this returns is sorted
// whatever order the servers were added in.
std::vector<std::string> lock_names(const AgentHandle& agent) {
    std::vector<std::string> names;
    for (const auto& [name, lock] : agent.server_locks) names.push_back(name);
    return names;
}

// Replaces the one step that would read configuration. Loading and syncing both take whatever
// next_scan holds at that moment, so a test sets it before each call, and the directories it
// passes have no effect. The scan is returned as a copy and stays in place for further calls until
// a test assigns another.
class ScriptedAgentHandle : public AgentHandle {
   public:
    using AgentHandle::AgentHandle;
    ServerTable scan_servers(const ConfigDirs&) override { return next_scan; }
    ServerTable next_scan;
};

class AgentTables : public ::testing::Test {
   protected:
    // Drives the loop until the task ends and moves its value out. An empty result means that the
    // task did not end in time; it becomes an exception here, so that callers can use the value
    // without checking. A failure of the task itself passes through unchanged.
    template <class T>
    T run(awaitable<T> task) {
        auto result = test::run_until_done(io, std::move(task));
        if (!result) throw std::runtime_error("did not finish");
        return std::move(*result);
    }
    // The failure message of a task that must fail ("" when it did not).
    std::string failure_of(awaitable<json> task) {
        // A task that does not end in time also arrives here, with the text "did not finish",
        // which then shows up as a mismatch against the expected message.
        try {
            run(std::move(task));
        } catch (const std::exception& error) {
            return error.what();
        }
        ADD_FAILURE() << "the operation did not fail";
        return "";
    }

    // Declared before the agent, which is built on its executor: members are destroyed in reverse
    // order, so the loop outlives the agent.
    asio::io_context io;
    ScriptedAgentHandle agent{io.get_executor()};
};

// A load replaces the server table as a whole, in scan order, but only adds to the lock table. The
// lock of a must stay the same object, since an operation may be holding it or waiting on it; a
// new one would let two operations work on the same server at once. The lock of b also stays,
// although b is no longer configured; a sync, in contrast, drops it.
TEST_F(AgentTables, LoadReplacesServersAndKeepsExistingLocks) {
    agent.next_scan = table_of(R"({"a": {"command": "x"}, "b": {"url": "http://127.0.0.1:1/sse"}})");
    agent.load_servers(std::vector<std::string>{});
    const auto lock_a = agent.server_locks.at("a");
    agent.next_scan = table_of(R"({"c": {"command": "y"}, "a": {"command": "z"}})");
    agent.load_servers(std::vector<std::string>{});
    EXPECT_THAT(table_names(agent.servers), ElementsAre("c", "a"));
    EXPECT_EQ(agent.servers.at("a"), json::parse(R"({"command": "z"})"));
    EXPECT_EQ(agent.server_locks.at("a"), lock_a);
    EXPECT_THAT(lock_names(agent), ElementsAre("a", "b", "c"));
}

// A name that is not configured is left out of the answer to a query: it gives neither a failure
// nor an entry with an error.
TEST_F(AgentTables, ListingsWithoutServers) {
    EXPECT_EQ(run(agent.get_servers()), json::parse(R"({"servers": []})"));
    EXPECT_EQ(run(agent.query_server(std::string(""))), json::parse(R"({"servers": []})"));
    EXPECT_EQ(run(agent.query_server(std::vector<std::string>{})), json::parse(R"({"servers": []})"));
    EXPECT_EQ(run(agent.query_server(std::vector<std::string>{"nosuch"})), json::parse(R"({"servers": []})"));
}

TEST_F(AgentTables, GetServersKeepsTableOrder) {
    agent.next_scan = table_of(R"({"zeta": {}, "alpha": {}, "mid": {}})");
    agent.load_servers(std::vector<std::string>{});
    // Compared as text, so that the order of the names counts; they are deliberately not
    // alphabetical.
    EXPECT_EQ(run(agent.get_servers()).dump(), R"({"servers":["zeta","alpha","mid"]})");
}

TEST_F(AgentTables, Refusals) {
    agent.next_scan = table_of(R"({"nolock": {"command": "x"}})");
    agent.load_servers(std::vector<std::string>{});
    // Leaves "nolock" configured but without a lock, a state that loading does not produce, to
    // reach the refusals that come after the server itself has been found.
    agent.server_locks.clear();
    struct Case {
        const char* name;
        // A function rather than a ready task, so that each operation is created only when its row
        // is run.
        std::function<awaitable<json>()> operation;
        std::string expected;
    };
    // Starting and stopping report a missing lock as a missing server, with a full stop at the
    // end. Getting tools and calling one look for the server first, without the full stop, and
    // then for its lock. In "nolock.a.b" the server is "nolock" and the rest, "a.b", is the tool.
    const Case cases[] = {
        {"start without lock", [&] { return agent.start_server("nosuch"); }, "server nosuch not found."},
        {"stop without lock", [&] { return agent.stop_server("nosuch"); }, "server nosuch not found."},
        {"tools of an unknown server", [&] { return agent.get_tools("nosuch"); }, "server nosuch not found"},
        {"tools without lock", [&] { return agent.get_tools("nolock"); }, "server lock nolock not found."},
        {"call of an unknown server", [&] { return agent.call_tool("nosuch.tool", json::object()); }, "server nosuch not found"},
        {"call without lock", [&] { return agent.call_tool("nolock.a.b", json::object()); }, "server lock nolock not found."},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.operation()), c.expected) << c.name;
    EXPECT_FALSE(failure_of(agent.call_tool("nodot", json::object())).empty());

    // Wrapped because failure_of() takes a task that yields json; the null is reached only if the
    // start wrongly succeeds.
    const auto ensure = [&]() -> awaitable<json> {
        co_await agent.ensure_client_started("nosuch");
        co_return nullptr;
    };
    EXPECT_EQ(failure_of(ensure()), "Server nosuch not found in configuration");

    // A query treats the missing lock differently from the operations above: it logs the fact,
    // leaves that server out and still answers.
    testing::LogCapture logs;
    EXPECT_EQ(run(agent.query_server(std::vector<std::string>{"nolock"})), json::parse(R"({"servers": []})"));
    EXPECT_EQ(logs.count("Server lock nolock not found!"), 1u);
}

// Each row loads one table, syncs to another and checks the answer, the resulting server order and
// the locks. In "all three kinds" the table a, b, c, f meets the scan e, c, b, d, f: e and d are
// added, a is removed, c and f have changed. Servers that stay keep their old places and new ones
// follow in scan order, giving b, c, f, e, d. A kind without servers is missing from the details,
// and total_servers counts the table after the sync.
TEST_F(AgentTables, SyncClassifiesAndAppliesInOrder) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        const char* document;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"no change", R"({"a": {"command": "x", "args": ["1"], "env": {"K": "v", "L": "w"}}})",
         R"({"a": {"env": {"L": "w", "K": "v"}, "args": ["1"], "command": "x"}})",
         R"({"sync_completed": true, "summary": {"added": 0, "removed": 0, "changed": 0, "total_servers": 1}, "details": {}})",
         {"a"}},
        {"argument order is a change", R"({"a": {"command": "x", "args": ["1", "2"]}})",
         R"({"a": {"command": "x", "args": ["2", "1"]}})",
         R"({"sync_completed": true, "summary": {"added": 0, "removed": 0, "changed": 1, "total_servers": 1},
             "details": {"changed_servers": ["a"]}})",
         {"a"}},
        {"all three kinds", R"({"a": {"command": "a"}, "b": {"command": "b"}, "c": {"command": "c"}, "f": {"command": "f"}})",
         R"({"e": {"command": "e"}, "c": {"command": "c2"}, "b": {"command": "b"}, "d": {"command": "d"}, "f": {"command": "f", "x": 1}})",
         R"({"sync_completed": true, "summary": {"added": 2, "removed": 1, "changed": 2, "total_servers": 5},
             "details": {"added_servers": ["e", "d"], "removed_servers": ["a"], "changed_servers": ["c", "f"]}})",
         {"b", "c", "f", "e", "d"}},
        {"everything removed", R"({"a": {}, "b": {}})", R"({})",
         R"({"sync_completed": true, "summary": {"added": 0, "removed": 2, "changed": 0, "total_servers": 0},
             "details": {"removed_servers": ["a", "b"]}})",
         {}},
    };
    for (const auto& c : cases) {
        // A new loop and agent for each row, so that no servers or locks carry over from the row
        // before.
        asio::io_context context;
        ScriptedAgentHandle fresh{context.get_executor()};
        fresh.next_scan = table_of(c.before);
        fresh.load_servers(std::vector<std::string>{});
        // Set between the load and the sync: the first scan has been taken in, and the sync
        // compares it with this one.
        fresh.next_scan = table_of(c.after);
        const auto text = test::run_until_done(context, fresh.sync_servers({"/unused"}));
        ASSERT_TRUE(text) << c.name;
        // Parsing and dumping the expected text removes its line breaks and spaces but keeps the
        // order of its members, so that order is checked too.
        EXPECT_EQ(text->dump(), json::parse(c.document).dump()) << c.name;
        EXPECT_THAT(table_names(fresh.servers), ElementsAreArray(c.servers)) << c.name;
        // The expected servers are in table order, but locks are listed by name: b, c, f, e, d
        // becomes b, c, d, e, f.
        auto sorted = c.servers;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_THAT(lock_names(fresh), ElementsAreArray(sorted)) << c.name << ": one lock per configured server";
    }
}

// The order of the steps is part of what is checked: the summary comes before any work, then
// removals, additions and changes. ElementsAre needs the exact list, so any further info line from
// this logger during the sync fails the test.
TEST_F(AgentTables, SyncLogsEachStep) {
    agent.next_scan = table_of(R"({"gone": {}, "edited": {"command": "1"}})");
    agent.load_servers(std::vector<std::string>{});
    agent.next_scan = table_of(R"({"edited": {"command": "2"}, "new": {}})");
    // Created after the load, so that only what the sync logs is looked at.
    testing::LogCapture logs;
    run(agent.sync_servers({}));
    std::vector<std::string> lines;
    for (const auto& record : logs.of("agent.handle", spdlog::level::info)) lines.push_back(record.message);
    EXPECT_THAT(lines, ElementsAre("Starting server synchronization", "Sync summary - Added: 1, Removed: 1, Changed: 1",
                                   "Removing server: gone", "Adding new server: new", "Updating changed server: edited",
                                   "Server synchronization completed"));
}

// The summary counts what the comparison found, not what was applied. Without a lock the update of
// a is skipped, so the answer says one changed while the table keeps the old entry and the log
// tells why.
TEST_F(AgentTables, ChangedServerWithoutLockKeepsItsEntry) {
    agent.next_scan = table_of(R"({"a": {"command": "old"}})");
    agent.load_servers(std::vector<std::string>{});
    agent.server_locks.clear();
    agent.next_scan = table_of(R"({"a": {"command": "new"}})");
    testing::LogCapture logs;
    const json document = run(agent.sync_servers({}));
    EXPECT_EQ(document["summary"]["changed"], 1);
    EXPECT_EQ(agent.servers.at("a"), json::parse(R"({"command": "old"})"));
    EXPECT_EQ(logs.count("Server lock a not found for changed server!"), 1u);
}

// Requests that wait for the lock of a server that a sync removes: the sync drops the lock from
// the table while they still wait on it, and each then finds the server gone.
TEST_F(AgentTables, WaitersOfARemovedServerFindItGone) {
    agent.next_scan = table_of(R"({"a": {"command": "never-started"}})");
    agent.load_servers(std::vector<std::string>{});
    agent.next_scan = ServerTable{};

    // An empty string means that the operation has not ended yet; the scenario waits on that.
    struct Outcomes {
        std::string sync, query, stop, start, tools;
    } outcomes;
    // Turns a result or a failure into text, since a detached coroutine would drop both. It
    // captures nothing: the task is moved into the coroutine, and the string it writes to lives in
    // the test, beyond the end of the run.
    const auto capture = [](std::string& into, awaitable<json> task) -> awaitable<void> {
        try {
            into = (co_await std::move(task)).dump();
        } catch (const std::exception& error) {
            into = std::string("failed: ") + error.what();
        }
    };
    const auto scenario = [&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // A copy of the pointer, because the sync removes the table's own while this coroutine
        // still reads the count of waiters.
        const std::shared_ptr<AsyncMutex> lock = agent.server_locks.at("a");
        // Held while the operations are started, so that all five queue up behind it in a known
        // order.
        auto guard = co_await lock->lock();
        // The sync has to be the first in the queue. The lock serves waiters in order of arrival,
        // so the others start only once one waiter is counted; were a query ahead of the sync, it
        // would still find the server. Each post gives the other coroutines a turn on the loop.
        asio::co_spawn(executor, capture(outcomes.sync, agent.sync_servers({})), asio::detached);
        while (lock->waiting() < 1) co_await asio::post(executor, use_awaitable);
        asio::co_spawn(executor, capture(outcomes.query, agent.query_server(std::vector<std::string>{"a"})), asio::detached);
        asio::co_spawn(executor, capture(outcomes.stop, agent.stop_server("a")), asio::detached);
        asio::co_spawn(executor, capture(outcomes.start, agent.start_server("a")), asio::detached);
        asio::co_spawn(executor, capture(outcomes.tools, agent.get_tools("a")), asio::detached);
        while (lock->waiting() < 5) co_await asio::post(executor, use_awaitable);
        // Lets the sync through first, then the four others one after another. The tools request
        // was queued last, so its outcome marks the end of the scenario.
        guard.release();
        while (outcomes.tools.empty()) co_await asio::post(executor, use_awaitable);
    };
    ASSERT_TRUE(test::run_until_done(io, scenario()));

    // The same missing server is reported in four ways: the query puts the error in that server's
    // entry, a stop succeeds because nothing is running, a start answers with success false, and
    // the tools request fails with an exception.
    EXPECT_EQ(json::parse(outcomes.sync)["details"].dump(), R"({"removed_servers":["a"]})");
    EXPECT_EQ(json::parse(outcomes.query).dump(), R"({"servers":[{"name":"a","error":"Server a not found in configuration"}]})");
    EXPECT_EQ(json::parse(outcomes.stop).dump(), R"({"success":true,"message":"Server is not running."})");
    EXPECT_EQ(json::parse(outcomes.start).dump(), R"({"success":false,"error":"No such server."})");
    EXPECT_EQ(outcomes.tools, "failed: Server a not found in configuration");
    EXPECT_TRUE(agent.servers.empty());
    EXPECT_TRUE(agent.server_locks.empty());
}

TEST_F(AgentTables, CleanupWithoutClientsForgetsServersAndLocks) {
    agent.next_scan = table_of(R"({"a": {}, "b": {}})");
    agent.load_servers(std::vector<std::string>{});
    testing::LogCapture logs;
    // Cleanup yields no value, so run() does not fit; for such a task the helper's result only
    // says whether it ended.
    ASSERT_TRUE(test::run_until_done(io, agent.cleanup()));
    EXPECT_TRUE(agent.servers.empty());
    EXPECT_TRUE(agent.server_locks.empty());
    EXPECT_EQ(logs.count("Starting cleanup of AgentHandle"), 1u);
    EXPECT_EQ(logs.count("Cleanup of AgentHandle completed"), 1u);
}


// Server names may contain full stops themselves, so where a tool name is split depends on the
// servers that are loaded, and the load has to come first.
TEST(AgentToolNames, TheLongestServerNameFollowedByAFullStopAddressesTheCall) {
    asio::io_context io;
    ScriptedAgentHandle agent(io.get_executor());
    agent.next_scan = table_of(R"({"files": {}, "files.v2": {}, "a.b.c": {}})");
    agent.load_servers(ConfigDirs(std::vector<std::string>{}));
    using Split = std::optional<std::pair<std::string, std::string>>;
    // In "files.v2.echo" both "files" and "files.v2" are followed by a full stop, and the longer
    // one wins. In "files.v2x.read" the text "files.v2" is followed by an x, and in "files.v2" by
    // nothing, so both go to "files". When no configured name fits, the first full stop splits:
    // "other.T.U" gives "other" and "T.U". Without a full stop there is no split.
    const std::pair<const char*, Split> cases[] = {
        {"files.v2.echo", Split{{"files.v2", "echo"}}},
        {"files.echo", Split{{"files", "echo"}}},
        {"files.v2x.read", Split{{"files", "v2x.read"}}},
        {"files.v2.T.U", Split{{"files.v2", "T.U"}}},
        {"a.b.c.d", Split{{"a.b.c", "d"}}},
        {"a.b.d", Split{{"a", "b.d"}}},  // no such server: refused as "server a not found"
        {"other.T.U", Split{{"other", "T.U"}}},
        {"files.v2", Split{{"files", "v2"}}},
        {"nodot", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(agent.split_tool_name(name), expected) << name;
}

}  // namespace
}  // namespace qel
