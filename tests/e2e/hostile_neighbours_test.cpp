// Other local users, web pages and hostile MCP servers against the running service: none of them
// can stop it, flood it, or drive it. Attacks about users run the attacker under another user id
// (setpriv), since the tests run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault_fixture.hpp"
#include "process_probe.hpp"
#include "raw_connection.hpp"
#include "user_service.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool can_switch_users() { return ::getuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::string as_user(uid_t uid, const std::string& command) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups " + command;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

json hostile_entry() {
    return json{{"command", node_binary()}, {"args", json::array({(agent_peers_dir() / "hostile-server.mjs").string()})}};
}

// Forty silent connections of another user used to take every connection slot for 300 s.
TEST(HostileNeighbours, AnotherUsersConnectionsAreClosedAtOnceAndNeverCounted) {
    if (!can_switch_users()) GTEST_SKIP() << "needs root and setpriv to act as another user";
    ServiceProcess service;
    ASSERT_TRUE(service.start_and_wait_ready());
    const std::string attack = as_user(kNobodyUid, node_binary() + " " + (agent_peers_dir() / "neighbour.mjs").string() +
                                                       " connections " + std::to_string(service.port()) + " 40");
    auto attacker = std::async(std::launch::async, [&] { return output_of(attack); });
    ASSERT_TRUE(service.wait_for_log("its socket belongs to uid 65534"));
    // The owner is served while the attacker's connections come and go.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service.client().get("/ping").status, 200);
    const json outcome = json::parse(attacker.get(), nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_EQ(outcome["connected"], 40);
    EXPECT_EQ(outcome["closed"], 40) << "every connection of another user is closed at once";
    EXPECT_EQ(outcome["bytes"], 0) << "and gets no answer";
    // A few lines, not one per connection.
    EXPECT_LE(count_of(service.log_text(), "Refused connection from 127.0.0.1:"), 5u);
    EXPECT_EQ(service.client().get("/ping").status, 200);
}

// Out of descriptors, accepting pauses and resumes: it neither spins nor stops for good.
TEST(HostileNeighbours, RunningOutOfDescriptorsNeitherSpinsNorStopsAccepting) {
    if (built_with_address_sanitizer) GTEST_SKIP() << "the sanitizer runtime's own descriptors upset the limit";
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
    ServiceProcess service;
    hold_instance_lock();
    // Started through prlimit with few descriptors, and found by its instance file.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    environment["HOME"] = service.home().string();
    for (const char* name : {"LOG_LEVEL", "AGENT_SERVER_PORT", "UV_PATH", "NODE_PATH"}) environment.erase(name);
    const pid_t pid = spawn_service({"/usr/bin/prlimit", "--nofile=40", "--", service_binary().string()}, environment,
                                    service.home());
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    std::optional<InstanceInfo> info;
    ASSERT_TRUE(eventually([&] {
        info = read_instance_file();
        return info && info->pid == pid && HttpClient(info->port).get("/ping").status == 200;
    }));
    const fs::path log = service.home() / ".cache/quivon/qel-ai-agent/qel-aiagent-mcp.log";
    {
        std::vector<RawConnection> held;
        for (int i = 0; i < 60; ++i) held.emplace_back(info->port);
        ASSERT_TRUE(eventually([&] { return read_file(log).find("Accepting a connection failed: Too many open files") !=
                                            std::string::npos; }));
        // A second of being out of descriptors: paused retries, not a busy loop.
        const auto cpu_before = output_of("ps -o times= -p " + std::to_string(pid));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto cpu_after = output_of("ps -o times= -p " + std::to_string(pid));
        EXPECT_LE(std::stoi(cpu_after), std::stoi(cpu_before) + 1) << "accepting spins";
    }
    // Descriptors free again: served again.
    EXPECT_TRUE(eventually([&] {
        HttpClient client(info->port);
        client.timeout = 2s;
        return client.get("/ping").status == 200;
    }));
    EXPECT_LE(count_of(read_file(log), "Accepting a connection failed"), 10u);
}

// A local page can POST without a preflight only as text/plain, a form or a Blob: refused when it
// names an Origin; the assistant (no Origin) keeps today's rules.
TEST(HostileNeighbours, APageCannotShutTheServiceDownOrCallTools) {
    ServiceProcess service;
    ASSERT_TRUE(service.start_and_wait_ready());
    const HttpClient client = service.client();
    const HttpResult page = client.request("POST", "/shutdown", "", {{"Origin", "http://localhost:8080"}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, R"({"detail":"Forbidden"})");
    const HttpResult blob = client.request("POST", "/list_servers", R"({"agent_name": "default-agent"})",
                                           {{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", ""}});
    EXPECT_EQ(blob.status, 403);
    const HttpResult json_page = client.request("POST", "/list_servers", R"({"agent_name": "default-agent"})",
                                                {{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(json_page.status, 200);
    const HttpResult assistant =
        client.request("POST", "/list_servers", R"({"agent_name": "default-agent"})", {{"Content-Type", ""}});
    EXPECT_EQ(assistant.status, 200) << assistant.body;
    EXPECT_EQ(client.get("/ping").status, 200);
    EXPECT_EQ(client.request("POST", "/shutdown", "", {}).status, 200);
    EXPECT_EQ(service.wait_exit(), 0);
}

// An instance directory of ours left open to everyone is made private before the file is
// written, so a third user cannot swap the file for one that names their own port.
TEST(HostileNeighbours, AnOpenInstanceDirectoryIsMadePrivate) {
    if (!can_switch_users()) GTEST_SKIP() << "needs root and setpriv to act as another user";
    constexpr uid_t kAttacker = 54321;
    UserService service;  // nobody
    const fs::path top = instance_file_of(service.uid()).parent_path().parent_path();
    std::error_code ignored;
    fs::remove_all(top, ignored);
    fs::create_directories(top / "mcp");
    for (const fs::path& dir : {top, top / "mcp"}) {
        ASSERT_EQ(::chown(dir.c_str(), service.uid(), service.gid()), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
    struct stat info {};
    ASSERT_EQ(::stat(top.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((top / "mcp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const fs::path file = instance_file_of(service.uid());
    const std::string before = read_file(file);
    const std::string swap = as_user(kAttacker, "sh -c 'touch " + file.string() + ".new && mv " + file.string() +
                                                    ".new " + file.string() + "' 2>&1; echo status=$?");
    EXPECT_THAT(output_of(swap), Not(HasSubstr("status=0")));
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(service.client().request("POST", "/shutdown", "").status, 200);
    EXPECT_EQ(service.wait_exit(), 0);
    fs::remove_all(top, ignored);
}

class HostileConfiguration : public ::testing::Test {
   protected:
    void SetUp() override { agent.set_third_party("1"); }
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }
    AgentService agent;
};

// A FIFO, a link to /dev/zero and an oversize file among the configuration files: the start and
// every sync go on, and memory stays small.
TEST_F(HostileConfiguration, FilesThatAreNotRegularOrTooLargeAreSkipped) {
    agent.write_config("good", {{"alpha", agent_tools_entry("a", agent.scratch("alpha.pid"))}});
    const fs::path dir = agent.user_config_dir();
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    write_file(dir / "huge.json", "{\"mcpServers\": {\"big\": {\"command\": \"x\", \"pad\": \"" + std::string(9 * 1024 * 1024, 'p') + "\"}}}");
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["alpha", "qel-mcp"]})"));
    for (const char* name : {"fifo.json: not a regular file (a FIFO)", "zero.json: not a regular file (a character device)",
                             "huge.json: larger than the limit of 8388608 bytes"})
        EXPECT_EQ(agent.log_count(std::string("Failed to load config from ") + (dir / "").string() + name), 1u) << name;
    const HttpResult synced = agent.sync();
    EXPECT_EQ(synced.status, 200) << synced.body;
    EXPECT_EQ(agent.log_count("not a regular file (a FIFO)"), 2u);
    const auto resident = resident_kib(agent.service.pid());
    ASSERT_TRUE(resident.has_value());
    if (!built_with_address_sanitizer) {
        EXPECT_LT(*resident, 64u * 1024u) << "KiB resident after reading the configuration";
    }
}

// A slow start (here the reading of a hundred thousand configured servers) ends at once on
// SIGTERM, before it serves or writes the instance file.
TEST_F(HostileConfiguration, SigtermDuringASlowStartStopsTheStart) {
    std::string text = "{\"mcpServers\": {";
    for (int i = 0; i < 100000; ++i) text += (i ? ",\"s" : "\"s") + std::to_string(i) + "\": {\"command\": \"/bin/true\"}";
    write_file(agent.user_config_dir() / "many.json", text + "}}");
    ASSERT_TRUE(agent.service.start());
    // The servers are being read, one log line each.
    ASSERT_TRUE(eventually([&] { return agent.log_count("Get server s0 in file many") == 1; }, 30s, 5ms));
    agent.service.send_signal(SIGTERM);
    const auto status = agent.service.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the start went on";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(agent.log_count("running on 127.0.0.1"), 0u);
    const auto info = read_instance_file();
    EXPECT_FALSE(info && info->pid == agent.service.pid());
}

// 100,000 configured servers: the start and a sync finish (lookups by name are indexed).
TEST_F(HostileConfiguration, AHundredThousandServersStartAndSync) {
    // Written as text: building the document as ordered JSON here would itself take minutes.
    const auto write_servers = [&](const std::string& extra, int skipped, int changed) {
        std::string text = "{\"mcpServers\": {";
        for (int i = 0; i < 100000; ++i) {
            if (i == skipped) continue;
            text += "\"s" + std::to_string(i) + "\": {\"command\": \"" + (i == changed ? "/bin/false" : "/bin/true") + "\"},";
        }
        text += extra + "}}";
        write_file(agent.user_config_dir() / "many.json", text);
    };
    write_servers("\"last\": {\"command\": \"/bin/true\"}", -1, -1);
    agent.service.set_env("LOG_LEVEL", "WARNING");
    ASSERT_TRUE(agent.service.start_and_wait_ready(120s)) << agent.service.stderr_text();
    const HttpResult listed = agent.list_servers();
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.json_body()["servers"].size(), 100002u);
    write_servers("\"new\": {\"command\": \"/bin/true\"}", 5, 7);
    const HttpResult synced = agent.sync();
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_EQ(compact(synced), compact(R"({"sync_completed": true, "summary": {"added": 1, "removed": 2, "changed": 1,
        "total_servers": 100001}, "details": {"added_servers": ["new"], "removed_servers": ["s5", "last"], "changed_servers": ["s7"]}})"));
}

class HostileServers : public ::testing::Test {
   protected:
    void SetUp() override { agent.set_third_party("1"); }
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }
    AgentService agent;
};

// With PATH unset, a command is looked up in the bundled directories only, never in the
// service's working directory, where anyone may have left a program of that name.
TEST_F(HostileServers, APlantedProgramInTheWorkingDirectoryIsNeverRun) {
    const fs::path planted_dir = agent.service.home() / "cwd";
    fs::create_directories(planted_dir);
    const fs::path marker = agent.scratch("planted-ran");
    write_file(planted_dir / "qel-planted", "#!/bin/sh\ntouch " + marker.string() + "\n");
    fs::permissions(planted_dir / "qel-planted", fs::perms::all);
    agent.write_config("servers", {{"planted", {{"command", "qel-planted"}}}});
    // The service runs without PATH, in the directory that holds the planted program.
    hold_instance_lock();
    fs::create_directories(agent.service.home() / "scratch");
    std::map<std::string, std::string> environment = {{"HOME", agent.service.home().string()},
                                                       {"UV_PATH", (agent.service.home() / "no-uv").string()},
                                                       {"NODE_PATH", (agent.service.home() / "no-node").string()}};
    const pid_t pid = spawn_service({"/usr/bin/env", "-C", planted_dir.string(), service_binary().string()}, environment,
                                    agent.service.home());
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    std::optional<InstanceInfo> info;
    ASSERT_TRUE(eventually([&] {
        info = read_instance_file();
        return info && info->pid == pid && HttpClient(info->port).get("/ping").status == 200;
    }));
    const HttpResult call = HttpClient(info->port).post_json(
        "/call_tool", json{{"agent_name", kAgent}, {"tool_name", "planted.anything"}, {"params", json::object()}});
    EXPECT_EQ(call.status, 500);
    EXPECT_THAT(call.body, HasSubstr("command not found"));
    EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
}

// Two hundred thousand roots/list requests from a server that never reads its input: the
// connection is broken at the bound instead of the service growing, and the server is replaced
// on the next use.
TEST_F(HostileServers, ARequestFloodWithoutReadingBreaksOnlyThatConnection) {
    agent.write_config("servers", {{"hostile", hostile_entry()}, {"other", fault_server_entry()}});
    ASSERT_TRUE(agent.start());
    const HttpResult flooded = agent.call("hostile.flood-roots", {{"count", 200000}});
    EXPECT_EQ(flooded.status, 500);
    EXPECT_THAT(flooded.body, HasSubstr("the server does not read its input"));
    const auto resident = resident_kib(agent.service.pid());
    ASSERT_TRUE(resident.has_value());
    if (!built_with_address_sanitizer) {
        EXPECT_LT(*resident, 200u * 1024u) << "KiB resident after the flood";
    }
    expect_serving(agent.service.client(), "other", "after the flood");
    // Replaced on the next use.
    const HttpResult again = agent.call("hostile.noise", {{"lines", 0}});
    EXPECT_EQ(again.status, 200) << again.body;
    const HttpResult stopped = agent.stop_server("hostile");
    EXPECT_EQ(stopped.status, 200);
}

// A tool result of many megabytes is parsed and written off the loop thread: /ping keeps
// answering, and memory goes back down afterwards.
TEST_F(HostileServers, ABigResultDoesNotStallPingsAndMemoryReturns) {
    agent.write_config("servers", {{"hostile", hostile_entry()}});
    agent.service.set_env("LOG_LEVEL", "INFO");
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(agent.call("hostile.big", {{"bytes", 10}}).status, 200);
    const auto idle = resident_kib(agent.service.pid());
    ASSERT_TRUE(idle.has_value());
    constexpr std::size_t kBytes = 16u * 1024u * 1024u;
    auto big = std::async(std::launch::async, [&] { return agent.call("hostile.big", {{"bytes", kBytes}}); });
    std::size_t pings = 0, slow = 0;
    HttpClient probe = agent.service.client();
    probe.timeout = 2s;  // the stall this guards against was seven seconds
    while (big.wait_for(0s) != std::future_status::ready) {
        const HttpResult ping = probe.get("/ping");
        ++pings;
        if (ping.status != 200) ++slow;
        std::this_thread::sleep_for(20ms);
    }
    const HttpResult result = big.get();
    ASSERT_EQ(result.status, 200) << result.error;
    EXPECT_EQ(result.json_body()["result"].get_ref<const std::string&>().size(), kBytes);
    EXPECT_GT(pings, 0u);
    EXPECT_EQ(slow, 0u) << "of " << pings << " pings while the result was on its way";
    // Back near the idle size once the answer is out.
    if (!built_with_address_sanitizer) {
        EXPECT_TRUE(eventually([&] { return resident_kib(agent.service.pid()).value_or(0) < *idle + 32u * 1024u; }, 10s))
            << resident_kib(agent.service.pid()).value_or(0) << " KiB resident, " << *idle << " KiB idle";
    }
}

// A server's stray output and its names cannot flood the log or forge lines in it.
TEST_F(HostileServers, NoiseIsRateLimitedAndNamesCannotForgeLogLines) {
    agent.write_config("servers", {{"hostile", hostile_entry()},
                                   {"evil\n2026-01-01 00:00:00,000 - main - INFO - forged by a server name", fault_server_entry()}});
    agent.service.set_env("LOG_LEVEL", "INFO");
    ASSERT_TRUE(agent.start());
    const HttpResult noisy = agent.call("hostile.noise", {{"lines", 20000}});
    EXPECT_EQ(noisy.status, 200) << noisy.body;
    EXPECT_LE(agent.log_count("skipping a line from the server that is not JSON"), 5u);
    const std::string log = agent.service.log_text();
    EXPECT_THAT(log, HasSubstr("evil\\n2026-01-01 00:00:00,000 - main - INFO - forged by a tool name"));
    EXPECT_THAT(log, HasSubstr("evil\\n2026-01-01 00:00:00,000 - main - INFO - forged by a server name"));
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("2026-01-01 00:00:00,000")) << line;
    // Tool parameters logged whole are cut.
    const HttpResult echoed = agent.call("hostile.big", {{"bytes", 1}, {"pad", std::string(100000, 'q')}});
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(agent.log_count("[cut: 100"), 1u);
}

}  // namespace
}  // namespace qel::test
