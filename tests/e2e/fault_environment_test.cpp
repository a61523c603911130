// Faults of the service's surroundings: a settings database locked by another connection, a
// configuration directory that cannot be read, a log directory that cannot be written or a full
// disk, and an instance directory that is a symbolic link or belongs to someone else.
// Permission cases run the service as nobody (the tests run as root, which ignores permissions).
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault_fixture.hpp"
#include "user_service.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

// Another connection to the settings database holding a write transaction (BEGIN EXCLUSIVE), as
// the assistant does while it saves its settings.
class SettingsWriter {
   public:
    explicit SettingsWriter(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    }
    ~SettingsWriter() {
        release();
        sqlite3_close(db_);
    }
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    void lock() {
        ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        held_ = true;
    }
    void release() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        held_ = false;
    }

   private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// The names a /list_servers answer holds, sorted: a sync appends the servers it adds, so the
// order after a sync is not the order of a fresh start.
std::vector<std::string> server_names(const HttpResult& reply) {
    std::vector<std::string> names;
    if (reply.status != 200) return names;
    const json body = reply.json_body();
    for (const auto& name : body.at("servers")) names.push_back(name.get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
}
using Names = std::vector<std::string>;

class FaultEnvironment : public ::testing::Test {
   protected:
    void SetUp() override { agent.set_third_party("1"); }
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }
    fs::path pid_file(const std::string& name) const { return agent.scratch(name + ".pid"); }
    AgentService agent;
};

// A database its writer holds tells nothing about the setting: the last one read stays, and the
// sync that waits for the lock leaves the loop serving meanwhile.
TEST_F(FaultEnvironment, SettingsDatabaseLockedByAWriter) {
    agent.write_config("servers", {{"alpha", agent_tools_entry("a", pid_file("alpha"))},
                                   {"other", agent_tools_entry("o", pid_file("other"))}});
    ASSERT_TRUE(agent.start());
    const Names all{"alpha", "other", "qel-mcp"};
    EXPECT_EQ(server_names(agent.list_servers()), all);
    expect_serving(agent.service.client(), "other", "before the lock");
    const pid_t other = read_pid(pid_file("other"));
    SettingsWriter writer(agent.settings_db());
    const char* const no_change =
        R"({"sync_completed": true, "summary": {"added": 0, "removed": 0, "changed": 0, "total_servers": 3}, "details": {}})";

    {
        SCOPED_TRACE("a lock released while the read waits");
        writer.lock();
        auto sync = std::async(std::launch::async, [&] { return agent.sync(); });
        // The sync has begun and waits for the lock; other requests are answered meanwhile.
        ASSERT_TRUE(eventually([&] { return agent.log_count("Starting server synchronization") == 1; }));
        expect_serving(agent.service.client(), "other", "while the sync waits");
        EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the sync did not wait";
        writer.release();
        const HttpResult synced = sync.get();
        EXPECT_EQ(compact(synced), compact(no_change));
        EXPECT_EQ(agent.log_count("SQLite操作错误"), 0u);
        EXPECT_EQ(agent.log_count("The settings database is busy"), 0u);
    }
    {
        SCOPED_TRACE("a lock held past the busy wait");
        writer.lock();
        auto sync = std::async(std::launch::async, [&] { return agent.sync(); });
        ASSERT_TRUE(eventually([&] { return agent.log_count("Starting server synchronization") == 2; }));
        EXPECT_EQ(agent.service.client().get("/ping").status, 200);
        EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while the sync waits";
        // Nothing is removed and no connection dropped.
        EXPECT_EQ(compact(sync.get()), compact(no_change));
        EXPECT_EQ(agent.log_count("The settings database is busy (database is locked); keeping the last setting read: "
                                  "third-party servers allowed"),
                  1u);
        EXPECT_EQ(agent.log_count("disagree third party mcp server."), 0u);
        EXPECT_EQ(server_names(agent.list_servers()), all);
        expect_serving(agent.service.client(), "other", "after the held lock");
        EXPECT_EQ(read_pid(pid_file("other")), other) << "the same server process";
    }
    {
        SCOPED_TRACE("the lock gone");
        writer.release();
        EXPECT_EQ(compact(agent.sync()), compact(no_change));
        EXPECT_EQ(agent.whoami("alpha")["tag"], "a");
        expect_only_children(agent.service.pid(), {read_pid(pid_file("alpha")), other}, "at the end");
    }
}

// Held at the start: the service starts with the built-in server alone, says why, and adds the
// configured servers once the database can be read.
TEST_F(FaultEnvironment, SettingsDatabaseLockedAtTheStart) {
    agent.write_config("servers", {{"alpha", agent_tools_entry("a", pid_file("alpha"))}});
    SettingsWriter writer(agent.settings_db());
    writer.lock();
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(server_names(agent.list_servers()), Names{"qel-mcp"});
    EXPECT_EQ(agent.log_count("The settings database is busy (database is locked); no setting read yet"), 1u);

    writer.release();
    EXPECT_TRUE(eventually([&] { return server_names(agent.list_servers()) == Names{"alpha", "qel-mcp"}; }));
    EXPECT_EQ(agent.log_count("The settings database can be read now; synchronising the servers with it"), 1u);
    EXPECT_EQ(agent.whoami("alpha")["tag"], "a");
}

// Creates the system-wide configuration directory for the time of a test, when the machine has
// none of its own (an installed one is never touched); removes what it created.
class SystemConfigDirectory {
   public:
    static constexpr const char* root = "/usr/share/qel-ai-agent";
    static constexpr const char* path = "/usr/share/qel-ai-agent/default-agent/mcp-servers";
    SystemConfigDirectory() {
        hold_instance_lock();  // other tests expect the directory to be missing
        if (fs::exists(root)) return;
        created_ = true;
        fs::create_directories(path);
    }
    ~SystemConfigDirectory() {
        std::error_code ignored;
        if (created_) fs::remove_all(root, ignored);
    }
    bool usable() const { return created_; }

   private:
    bool created_ = false;
};

struct UnreadableCase {
    const char* name;
    bool user_directory_unreadable;  // else the system-wide one
};
// Named in test listings by its name rather than its bytes.
void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }


class ConfigDirectoryUnreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(ConfigDirectoryUnreadable, TheOtherDirectoryStillLoads) {
    const UnreadableCase& c = GetParam();
    SystemConfigDirectory system;
    if (!system.usable()) GTEST_SKIP() << SystemConfigDirectory::root << " is installed on this machine";
    UserService service;
    service.set_env("LOG_LEVEL", "DEBUG");
    const fs::path scratch = service.home() / "scratch";
    service.make_user_directories(scratch);
    const fs::path settings = service.home() / ".local/share/quivon/qel-ai-assistant/db/basic";
    service.make_user_directories(settings.parent_path());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(settings.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE config (name TEXT PRIMARY KEY, value); INSERT INTO config VALUES ('ThirdPartyMcp', 1);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(::chown(settings.c_str(), kNobodyUid, kNobodyGid), 0);
    }
    const fs::path user_dir = service.home() / ".local/share/quivon/qel-ai-agent/default-agent/mcp-servers";
    service.write_user_file(user_dir / "user.json",
                            json{{"mcpServers", {{"mine", agent_tools_entry("mine", scratch / "mine.pid")}}}}.dump());
    write_file(fs::path(SystemConfigDirectory::path) / "system.json",
               json{{"mcpServers", {{"shared", agent_tools_entry("shared", scratch / "shared.pid")}}}}.dump());
    const fs::path unreadable = c.user_directory_unreadable ? user_dir : fs::path(SystemConfigDirectory::path);
    const std::string readable_server = c.user_directory_unreadable ? "shared" : "mine";
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

    ASSERT_TRUE(service.start_and_wait_ready(60s)) << service.stderr_text();
    const HttpClient client = service.client();
    const auto post = [&](const std::string& route, json body) {
        body["agent_name"] = kAgent;
        return client.post_json(route, body);
    };
    const json expected_servers = {{"servers", {readable_server, "qel-mcp"}}};
    EXPECT_EQ(compact(post("/list_servers", json::object())), expected_servers.dump());
    EXPECT_THAT(service.log_text(), HasSubstr("Config directory " + unreadable.string()));
    expect_serving(client, readable_server, "with one directory unreadable");

    // Readable again: the next sync brings its servers in.
    ASSERT_EQ(::chmod(unreadable.c_str(), 0755), 0);
    EXPECT_EQ(post("/sync_servers", json::object()).status, 200);
    EXPECT_EQ(server_names(post("/list_servers", json::object())), (Names{"mine", "qel-mcp", "shared"}));
    expect_serving(client, "mine", "after the directory became readable");
    expect_serving(client, "shared", "after the directory became readable");

    EXPECT_EQ(client.request("POST", "/shutdown", "").status, 200);
    EXPECT_EQ(service.wait_exit(), 0);
    for (const char* name : {"mine", "shared"}) {
        const pid_t pid = read_pid(scratch / (std::string(name) + ".pid"));
        EXPECT_TRUE(ends(pid)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDirectoryUnreadable,
                         ::testing::Values(UnreadableCase{"UserDirectory", true}, UnreadableCase{"SystemDirectory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

std::uintmax_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// A small file system mounted on the log directory, filled up by the test.
class SmallMount {
   public:
    explicit SmallMount(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    }
    ~SmallMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Writes a filler file until the file system is full.
    void fill() {
        std::ofstream filler(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    void make_room() { fs::remove(at_ / "filler"); }

   private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(FaultEnvironment, DiskFullUnderTheLogKeepsTheServiceAnswering) {
    const fs::path log_dir = agent.service.log_file().parent_path();
    SmallMount disk(log_dir);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    agent.write_config("servers", {{"flooder", fault_server_entry()}, {"other", agent_tools_entry("o", pid_file("other"))}});
    ASSERT_TRUE(agent.start());
    expect_serving(agent.service.client(), "other", "before the disk is full");

    disk.fill();
    // Plenty of lines to log, none of which fit.
    const HttpResult flood = agent.call("flooder.flood", {{"bytes", 300000}});
    EXPECT_EQ(compact(flood), compact(R"({"tool": "flooder.flood", "isError": false, "result": "flooded"})"));
    for (int round = 0; round < 5; ++round) expect_serving(agent.service.client(), "other", "with the disk full");
    // The server's three thousand relayed lines did not fit: logging failed, the service did not.
    EXPECT_LT(agent.log_count("flooder stderr: yyyy"), 100u);

    disk.make_room();
    EXPECT_EQ(agent.whoami("other")["tag"], "o");
    EXPECT_TRUE(agent.service.wait_for_log("Calling tool: other.whoami")) << "logging resumes once there is room";
    expect_serving(agent.service.client(), "other", "after room was made");
    const pid_t flooder = fault_server_pid(agent, "flooder");
    expect_only_children(agent.service.pid(), {flooder, read_pid(pid_file("other"))}, "at the end");
    EXPECT_EQ(agent.service.client().request("POST", "/shutdown", "").status, 200);
    EXPECT_EQ(agent.service.wait_exit(), 0);
}

// The log directory made read-only under a running service (as nobody): the file cannot be
// rotated, the service goes on answering, and rotation resumes once the directory is writable.
TEST(FaultLogDirectory, UnwritableDirectoryKeepsTheServiceAnsweringAndRotationResumes) {
    UserService service;
    service.set_env("LOG_LEVEL", "DEBUG");
    const fs::path scratch = service.home() / "scratch";
    service.make_user_directories(scratch);
    const fs::path settings = service.home() / ".local/share/quivon/qel-ai-assistant/db/basic";
    service.make_user_directories(settings.parent_path());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(settings.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE config (name TEXT PRIMARY KEY, value); INSERT INTO config VALUES ('ThirdPartyMcp', 1);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(::chown(settings.c_str(), kNobodyUid, kNobodyGid), 0);
    }
    const fs::path user_dir = service.home() / ".local/share/quivon/qel-ai-agent/default-agent/mcp-servers";
    service.write_user_file(user_dir / "servers.json",
                            json{{"mcpServers", {{"flooder", fault_server_entry()},
                                                 {"other", agent_tools_entry("o", scratch / "other.pid")}}}}.dump());
    ASSERT_TRUE(service.start_and_wait_ready(60s)) << service.stderr_text();
    const HttpClient client = service.client();
    expect_serving(client, "other", "before the directory is made read-only");

    const fs::path log_dir = service.log_file().parent_path();
    ASSERT_EQ(::chmod(log_dir.c_str(), 0500), 0);
    // More than the rotation limit: every rotation now fails. (A server's standard error is bounded
    // in the log; tool parameters and results are logged up to 16 KiB each.)
    constexpr std::uintmax_t limit = 10u * 1024u * 1024u;
    const json flood = {{"agent_name", kAgent}, {"tool_name", "flooder.echo"}, {"params", {{"text", std::string(16000, 'y')}}}};
    for (int call = 0; call < 1000 && file_size_or_zero(service.log_file()) <= limit; ++call)
        ASSERT_EQ(client.post_json("/call_tool", flood).status, 200);
    EXPECT_TRUE(eventually([&] { return file_size_or_zero(service.log_file()) > limit; }, 120s, 100ms))
        << "the lines go on into the file that cannot be rotated";
    EXPECT_FALSE(fs::exists(service.log_file().string() + ".1"));
    for (int round = 0; round < 3; ++round) expect_serving(client, "other", "with the log directory read-only");

    ASSERT_EQ(::chmod(log_dir.c_str(), 0700), 0);
    expect_serving(client, "other", "with the log directory writable again");
    EXPECT_TRUE(eventually([&] { return fs::exists(service.log_file().string() + ".1"); }, 30s, 100ms));
    EXPECT_TRUE(eventually([&] { return file_size_or_zero(service.log_file()) < limit; }, 30s, 100ms));
    EXPECT_EQ(client.request("POST", "/shutdown", "").status, 200);
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_TRUE(ends(read_pid(scratch / "other.pid")));
}

// Puts /tmp/qel-ai-agent-{uid} aside for a test and brings it back afterwards.
class InstanceDirectoryAside {
   public:
    explicit InstanceDirectoryAside(uid_t uid)
        : path_("/tmp/qel-ai-agent-" + std::to_string(uid)), aside_(path_.string() + ".fault-test-aside") {
        hold_instance_lock();
        std::error_code ignored;
        fs::remove_all(aside_, ignored);
        if (fs::exists(fs::symlink_status(path_))) fs::rename(path_, aside_);
    }
    ~InstanceDirectoryAside() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        if (fs::exists(fs::symlink_status(aside_))) fs::rename(aside_, path_, ignored);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
    fs::path aside_;
};

// What stands at the instance file's place before the start.
enum class Prepared { top_is_link, mcp_is_link, file_is_link, top_owned_by_other };

struct InstanceCase {
    const char* name;
    uid_t uid;  // who runs the service
    Prepared prepared;
    const char* message;  // part of the reason on standard error
};
// Named in test listings by its name rather than its bytes.
void PrintTo(const InstanceCase& c, std::ostream* out) { *out << c.name; }


class InstanceDirectoryUnsafe : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(InstanceDirectoryUnsafe, TheStartFailsClearlyAndNothingIsWrittenThroughALink) {
    const InstanceCase& c = GetParam();
    InstanceDirectoryAside aside(c.uid);
    TempDir elsewhere;
    const uid_t other = c.uid == 0 ? kNobodyUid : 0;
    // The place a link points to belongs to the service's own user, so that only the refusal to
    // follow the link keeps the file out of it.
    ASSERT_EQ(::chown(elsewhere.path().c_str(), c.uid, c.uid == 0 ? 0 : kNobodyGid), 0);
    const fs::path top = aside.path();
    switch (c.prepared) {
        case Prepared::top_is_link:
            fs::create_symlink(elsewhere.path(), top);
            break;
        case Prepared::mcp_is_link:
            fs::create_directory(top);
            fs::create_symlink(elsewhere.path(), top / "mcp");
            break;
        case Prepared::file_is_link:
            fs::create_directories(top / "mcp");
            write_file(elsewhere / "target.json", "untouched");
            fs::create_symlink(elsewhere / "target.json", top / "mcp/server.json");
            break;
        case Prepared::top_owned_by_other:
            fs::create_directory(top);
            break;
    }
    if (c.prepared != Prepared::top_is_link) {
        const uid_t owner = c.prepared == Prepared::top_owned_by_other ? other : c.uid;
        ASSERT_EQ(::lchown(top.c_str(), owner, owner == 0 ? 0 : kNobodyGid), 0);
        ASSERT_EQ(::chmod(top.c_str(), c.prepared == Prepared::top_owned_by_other ? 0777 : 0700), 0);
        if (fs::is_directory(fs::symlink_status(top / "mcp"))) {
            ASSERT_EQ(::chown((top / "mcp").c_str(), c.uid, c.uid == 0 ? 0 : kNobodyGid), 0);
        }
    }

    UserService service(c.uid, c.uid == 0 ? 0 : kNobodyGid);
    ASSERT_TRUE(service.start());
    const auto status = service.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the service must not start";
    EXPECT_NE(*status, 0);
    EXPECT_THAT(service.stderr_text(), HasSubstr(c.message));
    EXPECT_THAT(service.log_text(), HasSubstr("Failed to create server info file: "));
    // Nothing was written where a link points.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) found.push_back(entry.path().filename().string());
    if (c.prepared == Prepared::file_is_link) {
        EXPECT_EQ(found, std::vector<std::string>{"target.json"});
        EXPECT_EQ(read_file(elsewhere / "target.json"), "untouched");
    } else {
        EXPECT_TRUE(found.empty()) << found.front();
    }
    EXPECT_TRUE(live_descendants(service.pid()).empty());

    // With the place cleared the next start succeeds, and a shutdown ends it cleanly.
    std::error_code ignored;
    fs::remove_all(top, ignored);
    UserService again(c.uid, c.uid == 0 ? 0 : kNobodyGid);
    ASSERT_TRUE(again.start_and_wait_ready()) << again.stderr_text();
    EXPECT_EQ(again.client().request("POST", "/shutdown", "").status, 200);
    EXPECT_EQ(again.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceDirectoryUnsafe,
    ::testing::Values(InstanceCase{"TopIsASymbolicLink", kNobodyUid, Prepared::top_is_link, "is a symbolic link"},
                      InstanceCase{"TopIsASymbolicLinkAsRoot", 0, Prepared::top_is_link, "is a symbolic link"},
                      InstanceCase{"McpIsASymbolicLink", kNobodyUid, Prepared::mcp_is_link, "is a symbolic link"},
                      InstanceCase{"FileIsASymbolicLink", kNobodyUid, Prepared::file_is_link, "server.json"},
                      InstanceCase{"RootServiceDirectoryOwnedByNobody", 0, Prepared::top_owned_by_other,
                                   "belongs to another user"},
                      InstanceCase{"NobodyServiceDirectoryOwnedByRoot", kNobodyUid, Prepared::top_owned_by_other,
                                   "belongs to another user"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
