// Faults that real third-party MCP servers showed, each reproduced with the reference SDK: failed
// starts that left zombies, results cut to their first item, one unconvertible schema that broke
// every server's listing, server names with a full stop, servers switched off with "disabled",
// replies that could not be parsed or carried the id as a string, paged tool lists, failures that
// did not say why, logs readable by other users, and tool calls that held up stop and shutdown.
#include <sys/stat.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

// With a journal path the arguments grow from [script, mode] to [script, mode, "--journal", path];
// with the default empty path the flag is left out too. Only the hung-call test passes one, and it
// reads that file to learn how far the server has got.
json real_faults_entry(const std::string& mode, const fs::path& journal = {}) {
    json args = json::array({(agent_peers_dir() / "real-faults-server.mjs").string(), mode});
    if (!journal.empty()) {
        args.push_back("--journal");
        args.push_back(journal.string());
    }
    return json{{"command", node_binary()}, {"args", std::move(args)}};
}

// Keeps the order of the listing, so a caller that compares the whole vector also checks the
// order. An entry whose name is not a string throws and fails the test.
std::vector<std::string> tool_names(const json& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"].get<std::string>());
    return names;
}

// Reads the body only for a 500. Another status yields an empty string, so a check for a part of
// the message then fails as a plain mismatch instead of throwing on a body of another shape.
std::string detail_of(const HttpResult& reply) {
    return reply.status == 500 ? reply.json_body()["detail"].get<std::string>() : std::string();
}

class RealFaults : public ::testing::Test {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        // Some tests put files here before the service has started, so the directory has to exist
        // by then.
        fs::create_directories(agent.scratch(""));
    }
    // Runs before the agent member is destroyed, while the service's pid can still lead to the
    // servers below it. SIGKILL is used because a hung server cannot ignore it.
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }
    AgentService agent;
};

TEST_F(RealFaults, FailedStartsLeaveNoDefunctChildren) {
    const fs::path not_executable = agent.scratch("not-executable");
    write_file(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    agent.write_config("servers", {{"missing", {{"command", "/nonexistent/qel-real-faults-command"}}},
                                   {"plain-file", {{"command", not_executable.string()}}}});
    ASSERT_TRUE(agent.start());
    for (int round = 0; round < 3; ++round) {
        // A stop lets a failed server be tried again at once, so that every round starts it anew.
        for (const char* name : {"missing", "plain-file", kBuiltin}) agent.stop_server(name);
        EXPECT_EQ(agent.list_tools("missing").status, 500);
        EXPECT_EQ(agent.list_tools("plain-file").status, 500);
        for (const char* name : {"missing", "plain-file"}) agent.stop_server(name);
        EXPECT_EQ(agent.query("").status, 200);
    }
    EXPECT_THAT(zombie_children(agent.service.pid()), ::testing::IsEmpty());
}

TEST_F(RealFaults, ToolResultsAndRepliesAsServersSendThem) {
    agent.write_config("servers", {{"rf", real_faults_entry("normal")}});
    ASSERT_TRUE(agent.start());
    struct Case {
        const char* tool;
        int status;
        json result;              // for 200
        const char* detail_part;  // for 500
    };
    const Case cases[] = {
        // Every text, an embedded resource's text included, in order; the image as a line in its place.
        {"joined", 200, "first file\nsecond file\n[image: image/png, 16 bytes]\nthird file", ""},
        {"image-only", 200, "[image: image/png, 16 bytes]", ""},
        {"cut-emoji", 200, "smile \xEF\xBF\xBD", ""},
        {"bad-utf8", 200, "bad \xEF\xBF\xBD byte", ""},
        {"string-id", 200, "answer to the number id", ""},
        {"unparsable", 500, nullptr, "could not be parsed"},
        {"too-deep", 500, nullptr, "nested more than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto call = std::async(std::launch::async, [&] { return agent.call(std::string("rf.") + c.tool); });
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "a reply that came must not leave the call waiting";
        const HttpResult reply = call.get();
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200 && reply.status == 200) {
            EXPECT_EQ(reply.json_body()["result"], c.result);
            EXPECT_EQ(reply.json_body()["isError"], false);
        }
        if (c.status == 500) {
            EXPECT_THAT(detail_of(reply), HasSubstr(c.detail_part));
        }
    }
    // The server was not held up by any of it.
    EXPECT_EQ(agent.call("rf.pid").status, 200);
}

TEST_F(RealFaults, OneUnconvertibleSchemaFailsOnlyItsServer) {
    agent.write_config("servers", {{"odd", real_faults_entry("true-schema")},
                                   {"alpha", agent_tools_entry("a", agent.scratch("alpha.pid"))}});
    ASSERT_TRUE(agent.start());
    const HttpResult all = agent.query("");
    ASSERT_EQ(all.status, 200) << all.body;
    const json servers = all.json_body()["servers"];
    // Three entries for two configured servers, because the service's own qel-mcp is listed as
    // well. The entries follow the order of the configuration, which the indexes below rely on.
    ASSERT_EQ(servers.size(), 3u) << all.body;
    EXPECT_EQ(servers[0]["name"], "odd");
    // A missing "error" key reads as an empty string here, so a server wrongly listed as healthy
    // gives a mismatch.
    EXPECT_THAT(servers[0].value("error", ""), HasSubstr("anything")) << servers[0];
    EXPECT_EQ(servers[1]["name"], "alpha");
    EXPECT_FALSE(servers[1]["tools"].empty()) << servers[1];
    // The same broken schema is an error entry inside a 200 when all servers are queried, but a
    // 500 when this server is asked for alone.
    EXPECT_EQ(agent.list_tools("odd").status, 500);
    EXPECT_EQ(agent.list_tools("alpha").status, 200);
}

TEST_F(RealFaults, ServerNamesWithAFullStopCanCallWhatTheyList) {
    // One name is the beginning of the other, and the tool T.U has a full stop of its own, so no
    // fixed place to split works. Cutting "files.v2.T.U" at the first stop gives server "files",
    // and cutting "files.T.U" at the last gives server "files.T"; both are wrong. The names have
    // to be matched against the configured servers, and the tags "plain" and "v2" show which one
    // answered.
    agent.write_config("servers", {{"files", agent_tools_entry("plain", agent.scratch("files.pid"))},
                                   {"files.v2", agent_tools_entry("v2", agent.scratch("files.v2.pid"))}});
    ASSERT_TRUE(agent.start());
    const HttpResult listing = agent.list_tools("files.v2");
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_THAT(tool_names(listing.json_body()["tools"]), ::testing::Contains("files.v2.whoami"));
    EXPECT_EQ(agent.whoami("files.v2")["tag"], "v2");
    EXPECT_EQ(agent.whoami("files")["tag"], "plain");
    EXPECT_EQ(agent.call("files.v2.T.U").json_body()["result"], "T.U was called");
    EXPECT_EQ(agent.call("files.T.U").json_body()["result"], "T.U was called");
}

TEST_F(RealFaults, DisabledServersAreAbsentUntilSwitchedOn) {
    json off = agent_tools_entry("off", agent.scratch("off.pid"));
    off["disabled"] = true;
    agent.write_config("servers", {{"on", agent_tools_entry("on", agent.scratch("on.pid"))}, {"off", off}});
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["on", "qel-mcp"]})"));
    EXPECT_EQ(compact(agent.query("off")), compact(R"({"servers": []})"));
    // The call has to come before the check of the pid file below, since it is the request most
    // likely to start the server.
    EXPECT_EQ(agent.call("off.whoami").status, 500);
    EXPECT_FALSE(fs::exists(agent.scratch("off.pid"))) << "a disabled server must not be started";

    off["disabled"] = false;
    agent.write_config("servers", {{"on", agent_tools_entry("on", agent.scratch("on.pid"))}, {"off", off}});
    const HttpResult synced = agent.sync();
    ASSERT_EQ(synced.status, 200);
    // The details are compared whole: "on" is written again with the same content, so an entry for
    // changed or removed servers would fail this.
    EXPECT_EQ(synced.json_body()["details"], json::parse(R"({"added_servers": ["off"]})"));
    EXPECT_EQ(agent.whoami("off")["tag"], "off");
}

TEST_F(RealFaults, PagedToolListsAreFollowed) {
    agent.write_config("servers", {{"paged", real_faults_entry("paged")}, {"looping", real_faults_entry("repeat-cursor")}});
    ASSERT_TRUE(agent.start());
    const HttpResult paged = agent.list_tools("paged");
    ASSERT_EQ(paged.status, 200) << paged.body;
    // Compares order as well as content, so the pages must be joined in the order they were sent,
    // with the server's name put before each tool.
    EXPECT_EQ(tool_names(paged.json_body()["tools"]),
              (std::vector<std::string>{"paged.joined", "paged.image-only", "paged.cut-emoji", "paged.bad-utf8",
                                        "paged.string-id", "paged.unparsable", "paged.too-deep", "paged.hang",
                                        "paged.pid", "paged.daemon"}));
    // A cursor that comes again ends the list (two pages) instead of looping.
    const HttpResult looping = agent.list_tools("looping");
    ASSERT_EQ(looping.status, 200) << looping.body;
    // The repeated cursor is not treated as an error: the tools read up to then are still returned
    // with status 200, and the log tells of it once.
    EXPECT_EQ(looping.json_body()["tools"].size(), 6u);
    EXPECT_EQ(agent.log_count("tools/list repeated a cursor"), 1u);
}

TEST_F(RealFaults, ConnectFailureQuotesTheServersLastStandardError) {
    agent.write_config("servers", {{"leaving", fault_server_entry({"exit-before-handshake"})}});
    ASSERT_TRUE(agent.start());
    const HttpResult reply = agent.list_tools("leaving");
    EXPECT_EQ(reply.status, 500);
    // The detail must carry both how the process ended and what it printed; either one alone would
    // leave the user guessing at the cause.
    EXPECT_THAT(detail_of(reply), HasSubstr("exited with status 3"));
    EXPECT_THAT(detail_of(reply), HasSubstr("fault-server: leaving before the handshake"));
}

// Whoever ends a server while one of its tool calls runs must not wait for the call.
struct StopCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Ends the server (or the request); returns whether it was answered successfully.
    bool (*stop)(AgentService& agent);
    bool call_answered;  // whether the cancelled call still gets its 500
};
// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class RealFaultsHungCall : public RealFaults, public ::testing::WithParamInterface<StopCase> {};

// Several calls run on the one server at once; every one of them is cancelled.
TEST_P(RealFaultsHungCall, IsCancelledAtTheServerAndFailsAtOnce) {
    const StopCase& c = GetParam();
    const fs::path journal = agent.scratch("journal");
    agent.write_config("servers", {{"rf", real_faults_entry("normal", journal)}});
    ASSERT_TRUE(agent.start());
    const HttpResult pid = agent.call("rf.pid");
    ASSERT_EQ(pid.status, 200);
    const pid_t server = std::stoi(pid.json_body()["result"].get<std::string>());

    constexpr int count = 3;
    const auto lines_with = [&](const std::string& word) {
        const std::string text = read_file(journal);
        int found = 0;
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++found;
        return found;
    };
    std::vector<std::future<HttpResult>> calls;
    for (int i = 0; i < count; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            HttpClient client = agent.service.client();
            if (!c.call_answered) client.timeout = 5s;  // the client gives up and closes its connection
            return client.post_json("/call_tool", json{{"agent_name", kAgent}, {"tool_name", "rf.hang"}, {"params", json::object()}});
        }));
    }
    ASSERT_TRUE(eventually([&] { return lines_with("started") == count; })) << read_file(journal);
    auto stopped = std::async(std::launch::async, [&] { return c.stop(agent); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited for the tool calls";
    EXPECT_TRUE(stopped.get());
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
        const HttpResult reply = call.get();
        if (c.call_answered) {
            EXPECT_EQ(reply.status, 500);
            EXPECT_THAT(detail_of(reply), HasSubstr("was stopped"));
        }
    }
    EXPECT_TRUE(eventually([&] { return lines_with("cancelled") == count; }))
        << "the server was not told: " << read_file(journal);
    if (c.call_answered) {
        EXPECT_TRUE(eventually([&] { return process_gone(server); }));
    }
}

// The lambdas capture nothing, since they are stored as plain function pointers; what they need
// comes in through the agent.
const StopCase kStopCases[] = {
    {"stop_server", [](AgentService& agent) { return agent.stop_server("rf").status == 200; }, true},
    {"sync_removal",
     [](AgentService& agent) {
         // Replaces the whole file, so "rf" is gone from the configuration and the sync has to
         // remove it while its call is running.
         agent.write_config("servers", json::object({{"other", {{"command", "/nonexistent/x"}}}}));
         return agent.sync().status == 200;
     },
     true},
    {"shutdown",
     [](AgentService& agent) {
         // The exit is awaited only if the request was answered. A timeout yields an empty
         // optional, which does not equal 0 and so counts as a failure.
         const bool answered = agent.service.client().post_json("/shutdown", json::object()).status == 200;
         return answered && agent.service.wait_exit(30s) == 0;
     },
     true},
    {"client_gone",
     [](AgentService& agent) {
         // The lock is free again at once: the next call is served without waiting for the hung one.
         return eventually([&] { return agent.call("rf.pid").status == 200; });
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Ways, RealFaultsHungCall, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealFaults, LogIsPrivateToItsOwner) {
    // What an earlier version left behind: a directory and files every user can read.
    const fs::path dir = agent.service.home() / ".cache/quivon/qel-ai-agent";
    fs::create_directories(dir);
    write_file(dir / "qel-aiagent-mcp.log", "old line\n");
    write_file(dir / "qel-aiagent-mcp.log.1", "older line\n");
    for (const fs::path& path : {agent.service.home(), agent.service.home() / ".cache", agent.service.home() / ".cache/quivon", dir})
        ::chmod(path.c_str(), 0755);
    ::chmod((dir / "qel-aiagent-mcp.log").c_str(), 0644);
    ::chmod((dir / "qel-aiagent-mcp.log.1").c_str(), 0644);
    const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups cat " +
                                  (dir / "qel-aiagent-mcp.log.1").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(as_nobody.c_str()), 0) << "the test's premise: another user can read it now";

    ASSERT_TRUE(agent.start());
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0777u;
    };
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir / "qel-aiagent-mcp.log"), 0600u);
    EXPECT_EQ(mode(dir / "qel-aiagent-mcp.log.1"), 0600u);
    EXPECT_NE(std::system(as_nobody.c_str()), 0);
    EXPECT_THAT(read_file(dir / "qel-aiagent-mcp.log"), HasSubstr("old line\n"));
}

TEST_F(RealFaults, LogIsNeverWrittenThroughALink) {
    const fs::path dir = agent.service.home() / ".cache/quivon/qel-ai-agent";
    fs::create_directories(dir);
    const fs::path elsewhere = agent.scratch("elsewhere");
    write_file(elsewhere, "not a log\n");
    fs::create_symlink(elsewhere, dir / "qel-aiagent-mcp.log");
    // Only launches the process, as this service is expected to exit by itself and would not
    // become ready.
    EXPECT_TRUE(agent.service.start());
    // A service still running after 30 seconds gives no status, which is read as 0 here and fails
    // the check just like a normal exit.
    EXPECT_NE(agent.service.wait_exit(30s).value_or(0), 0) << "a log file that is a link is refused";
    EXPECT_EQ(read_file(elsewhere), "not a log\n");
}


TEST_F(RealFaults, ACrashedInstanceLeavesNoServerTreeBehind) {
    agent.write_config("servers", {{"tree", fault_server_entry({"grandchild"})}});
    ASSERT_TRUE(agent.start());
    const pid_t server = fault_server_pid(agent, "tree");
    ASSERT_GT(server, 0);
    pid_t grandchild = -1;
    ASSERT_TRUE(eventually([&] {
        // The grandchild appears some time after its parent, so the search is repeated until a
        // descendant with this command line is found.
        for (pid_t pid : live_descendants(server))
            if (command_line(pid).find("sleep 1000") != std::string::npos) grandchild = pid;
        return grandchild > 0;
    }));
    // SIGKILL leaves the service no chance to clean up, so whatever ends its servers must work
    // without it.
    agent.service.send_signal(SIGKILL);
    ASSERT_TRUE(agent.service.wait_exit(30s).has_value());
    EXPECT_TRUE(ends(server)) << "the kernel ends a server whose service died";
    ASSERT_TRUE(process_alive(grandchild)) << "the test's premise: what the server started outlives the crash";

    AgentService next;
    next.set_third_party("0");
    ASSERT_TRUE(next.start());
    // Does not abort the test on failure, so the kill after it still runs. TearDown could not find
    // this process: the dead service no longer links to it.
    EXPECT_TRUE(ends(grandchild)) << "the next start ends what the dead instance's servers left";
    ::kill(grandchild, SIGKILL);
}

TEST_F(RealFaults, DaemonsOfServersEndAtShutdown) {
    agent.write_config("servers", {{"rf", real_faults_entry("normal")}});
    ASSERT_TRUE(agent.start());
    const HttpResult reply = agent.call("rf.daemon");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The tool answers with the pid of the process it started, as text.
    const pid_t daemon = static_cast<pid_t>(std::stol(reply.json_body()["result"].get<std::string>()));
    EXPECT_EQ(agent.stop_server("rf").status, 200);
    // It left the server's group and session, so the stop did not end it; it came back to us.
    EXPECT_TRUE(eventually([&] {
        // An orphan is handed to the nearest ancestor registered as a subreaper, or else to init.
        // Finding the daemon below the service after its server was stopped shows that the service
        // takes such orphans in, which is what lets shutdown find and end them.
        const auto ours = live_descendants(agent.service.pid());
        return std::find(ours.begin(), ours.end(), daemon) != ours.end();
    })) << "the service adopts what its servers leave behind";
    EXPECT_EQ(agent.service.client().post_json("/shutdown", json::object()).status, 200);
    EXPECT_EQ(agent.service.wait_exit(30s), 0);
    EXPECT_TRUE(ends(daemon));
    ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace qel::test
