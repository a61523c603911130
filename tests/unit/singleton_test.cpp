#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "handle/http_handler.hpp"
#include "log_capture.hpp"
#include "platform/log/logging.hpp"

extern char** environ;

namespace qel {
namespace {

using test::TempDir;
using test::write_file;

class FakeProcessTable final : public ProcessTable {
   public:
    struct Process {
        bool running = true;
        std::optional<std::string> exe;  // nullopt: unreadable
        uid_t user = ::getuid();
    };
    std::map<long, Process> processes;

    bool exists(long pid) const override { return processes.count(pid) > 0; }
    bool running(long pid) const override { return exists(pid) && processes.at(pid).running; }
    std::string executable_path(long pid) const override {
        if (!exists(pid) || !processes.at(pid).exe) throw std::system_error(EACCES, std::generic_category(), "cannot read exe");
        return *processes.at(pid).exe;
    }
    std::optional<uid_t> real_user(long pid) const override {
        if (!exists(pid)) return std::nullopt;
        return processes.at(pid).user;
    }
};

TEST(SingletonDecision, RefusesOnlyALiveInstanceOfTheService) {
    FakeProcessTable table;
    table.processes[4242] = {true, "/usr/bin/qel-aiagent-mcp-server"};
    table.processes[4243] = {true, "/usr/bin/python3"};
    table.processes[4244] = {false, "/usr/bin/qel-aiagent-mcp-server"};  // a zombie
    table.processes[4245] = {true, std::nullopt};
    table.processes[4246] = {true, "/opt/agent-mcp-server-dev/bin/run (deleted)"};
    table.processes[4247] = {true, "/usr/bin/qel-aiagent-mcp-server", ::getuid() + 1};  // another user's

    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        bool allowed;
        const char* log;  // a line that must appear once, or nullptr for no warning or error at all
    };
    const Case cases[] = {
        {"no file", std::nullopt, true, nullptr},
        {"live instance", R"({"ip": "127.0.0.1", "port": 30000, "pid": 4242})", false,
         "server - WARNING - Another instance of agent-mcp-server is already running with PID 4242"},
        {"other executable", R"({"pid": 4243})", true, nullptr},
        {"ended process", R"({"pid": 4244})", true, nullptr},
        {"dead pid", R"({"pid": 9999})", true, nullptr},
        {"name anywhere in the path", R"({"pid": 4246})", false, "already running with PID 4246"},
        {"another user's instance", R"({"pid": 4247})", true, nullptr},
        {"unreadable executable", R"({"pid": 4245})", true, "server - ERROR - Error checking singleton: "},
        {"no pid", R"({"ip": "127.0.0.1", "port": 1})", true, nullptr},
        {"pid null", R"({"pid": null})", true, nullptr},
        {"pid 0", R"({"pid": 0})", true, nullptr},
        {"pid empty text", R"({"pid": ""})", true, nullptr},
        {"pid empty list", R"({"pid": []})", true, nullptr},
        {"pid negative", R"({"pid": -4242})", true, nullptr},
        {"pid text", R"({"pid": "4242"})", true, "server - ERROR - Error checking singleton: "},
        {"pid fraction", R"({"pid": 4242.5})", true, "server - ERROR - Error checking singleton: "},
        {"invalid JSON", "{not json", true, "server - ERROR - Error checking singleton: "},
        {"not an object", "[4242]", true, "server - ERROR - Error checking singleton: "},
        {"empty file", "", true, "server - ERROR - Error checking singleton: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content) write_file(dir / "server.json", *c.content);
        test::LogCapture logs;
        EXPECT_EQ(singleton_allows_start(dir / "server.json", table, *log::get("server")), c.allowed);
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1u);
        } else {
            EXPECT_EQ(logs.count("WARNING"), 0u);
            EXPECT_EQ(logs.count("ERROR"), 0u);
        }
    }
}

TEST(SingletonDecision, AnUnreadableFileLetsTheServiceRun) {
    TempDir dir;
    std::filesystem::create_directory(dir / "server.json");  // reading a directory fails
    FakeProcessTable table;
    test::LogCapture logs;
    EXPECT_TRUE(singleton_allows_start(dir / "server.json", table, *log::get("server")));
    EXPECT_EQ(logs.count("Error checking singleton: "), 1u);
}

// A real process whose executable path contains the service's name: a copy of sleep(1), run by
// this user or, through setpriv, by the unprivileged user nobody.
class FakeServiceProcess {
   public:
    explicit FakeServiceProcess(const std::filesystem::path& dir, bool as_nobody = false) {
        const auto program = dir / "fake-agent-mcp-server";
        std::filesystem::copy_file("/bin/sleep", program);
        std::string path = program.string(), seconds = "300";
        std::vector<std::string> words;
        if (as_nobody) {
            // nobody must be able to reach the program.
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
            words = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        words.push_back(path);
        words.push_back(seconds);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~FakeServiceProcess() { end(); }
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

   private:
    pid_t pid_ = -1;
};

TEST(SingletonDecision, AgainstTheLiveProcessTable) {
    TempDir dir;
    SystemProcessTable table;
    FakeServiceProcess service(dir.path());
    ASSERT_GT(service.pid(), 0);
    const pid_t recorded = service.pid();
    write_file(dir / "server.json", server_info_text(30000, recorded));
    // /proc/<pid>/exe names the new program only once exec has happened.
    for (int attempt = 0; attempt < 500 && table.executable_path(recorded).find("fake-agent") == std::string::npos;
         ++attempt)
        ::usleep(10000);
    test::LogCapture logs;
    EXPECT_FALSE(singleton_allows_start(dir / "server.json", table, *log::get("server")));
    service.end();
    EXPECT_TRUE(singleton_allows_start(dir / "server.json", table, *log::get("server")));
    // This test process is alive but is not the service.
    write_file(dir / "server.json", server_info_text(30000, ::getpid()));
    EXPECT_TRUE(singleton_allows_start(dir / "server.json", table, *log::get("server")));
    EXPECT_EQ(logs.count("Another instance of agent-mcp-server is already running with PID " + std::to_string(recorded)),
              1u);
}

// Another user's process of that name, which the pid in a stale file may by now name, is no
// reason to stay away.
TEST(SingletonDecision, AnotherUsersLiveProcessOfTheNameDoesNotBlock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
    TempDir dir;
    SystemProcessTable table;
    FakeServiceProcess other(dir.path(), true);
    ASSERT_GT(other.pid(), 0);
    write_file(dir / "server.json", server_info_text(30000, other.pid()));
    // After setpriv's exec of the copy, the process belongs to nobody and has the name.
    for (int attempt = 0; attempt < 500 && (table.executable_path(other.pid()).find("fake-agent") == std::string::npos ||
                                            table.real_user(other.pid()) == ::getuid());
         ++attempt)
        ::usleep(10000);
    ASSERT_NE(table.real_user(other.pid()), std::optional<uid_t>(::getuid()));
    ASSERT_NE(table.executable_path(other.pid()).find("fake-agent-mcp-server"), std::string::npos);
    test::LogCapture logs;
    EXPECT_TRUE(singleton_allows_start(dir / "server.json", table, *log::get("server")));
    EXPECT_EQ(logs.count("Another instance"), 0u);
}

}  // namespace
}  // namespace qel
