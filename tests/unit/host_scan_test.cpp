// The scan of configuration directories into the server table.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/host.hpp"
#include "host_log_capture.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kError = spdlog::level::err;
constexpr auto kDebug = spdlog::level::debug;

class TempTree {
   public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "host-scan-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~TempTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path dir(const std::string& name) const {
        fs::create_directories(root_ / name);
        return root_ / name;
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    const fs::path& root() const { return root_; }

   private:
    fs::path root_;
};

std::vector<std::string> names_of(const ServerTable& table) {
    std::vector<std::string> names;
    for (const auto& [name, value] : table) names.push_back(name);
    return names;
}

std::vector<LogRecord> at_least(const std::vector<LogRecord>& records, spdlog::level::level_enum level) {
    std::vector<LogRecord> selected;
    for (const auto& r : records) {
        if (r.level >= level) selected.push_back(r);
    }
    return selected;
}

bool mentions(const std::vector<LogRecord>& records, const std::string& text) {
    for (const auto& r : records) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(HostScan, LaterDirectoryWinsForTheSameBaseNameWithOneWarning) {
    TempTree tree;
    const auto a = tree.dir("A"), b = tree.dir("B");
    TempTree::write(a / "x.json", R"({"mcpServers": {"s1": {"command": "from-a"}, "only-a": {"command": "a"}}})");
    TempTree::write(b / "x.json", R"({"mcpServers": {"s1": {"command": "from-b"}}})");
    LogCapture logs;
    MCPHost host;
    const ServerTable servers = host.scan_servers({a.string(), b.string()});

    EXPECT_THAT(names_of(servers), ElementsAre("s1"));
    EXPECT_EQ(servers.at("s1"), json::parse(R"({"command": "from-b"})"));
    EXPECT_THAT(at_least(logs.of("host"), kWarn),
                ElementsAre(LogRecord{"host", kWarn,
                                      "file x config found in multiple directories, using config from " + b.string()}));
    EXPECT_THAT(logs.of("host", kInfo),
                ::testing::IsSupersetOf({LogRecord{"host", kInfo, "Scanning for server configs in: " + a.string()},
                                         LogRecord{"host", kInfo, "Scanning for server configs in: " + b.string()},
                                         LogRecord{"host", kInfo, "Get server s1 in file x"}}));
}

TEST(HostScan, InvalidLaterFileKeepsTheEarlierOneAndWarnsBeforeTheLoadError) {
    TempTree tree;
    const auto a = tree.dir("A"), b = tree.dir("B");
    TempTree::write(a / "x.json", R"({"mcpServers": {"s1": {"command": "from-a"}}})");
    TempTree::write(b / "x.json", R"({"mcpServers": {"s1": )");
    LogCapture logs;
    MCPHost host;
    const ServerTable servers = host.scan_servers({a.string(), b.string()});

    EXPECT_EQ(servers.at("s1"), json::parse(R"({"command": "from-a"})"));
    const auto problems = at_least(logs.of("host"), kWarn);
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0], (LogRecord{"host", kWarn,
                                      "file x config found in multiple directories, using config from " + b.string()}));
    EXPECT_EQ(problems[1].level, kError);
    EXPECT_THAT(problems[1].message, ::testing::StartsWith("Failed to load config from " + (b / "x.json").string() + ": "));
}

// One file per case in one directory: each must contribute nothing, with the warning that says so.
TEST(HostScan, FilesWithoutServersAreReportedAndContributeNothing) {
    struct Case {
        const char* base_name;
        const char* text;
    };
    const Case cases[] = {
        {"empty-object", R"({"mcpServers": {}})"},
        {"no-member", R"({"servers": {"s": {"command": "x"}}})"},
        {"top-level-array", R"([{"mcpServers": {"s": {"command": "x"}}}])"},
        {"null-member", R"({"mcpServers": null})"},
        {"array-member", R"({"mcpServers": [{"command": "x"}]})"},
        {"text-member", R"({"mcpServers": "s"})"},
        {"number-top-level", "42"},
    };
    TempTree tree;
    const auto dir = tree.dir("d");
    for (const auto& c : cases) TempTree::write(dir / (std::string(c.base_name) + ".json"), c.text);
    LogCapture logs;
    MCPHost host;
    EXPECT_THAT(names_of(host.scan_servers(dir.string())), IsEmpty());
    for (const auto& c : cases) {
        EXPECT_EQ(logs.count(std::string("No MCP Server in file ") + c.base_name), 1u) << c.base_name;
    }
    EXPECT_THAT(at_least(logs.of("host"), kError), IsEmpty());
}

TEST(HostScan, ByteOrderMarkFailsTheFile) {
    TempTree tree;
    const auto dir = tree.dir("d");
    TempTree::write(dir / "bom.json", "\xEF\xBB\xBF" R"({"mcpServers": {"s": {"command": "x"}}})");
    LogCapture logs;
    MCPHost host;
    EXPECT_THAT(names_of(host.scan_server_files(dir.string())), IsEmpty());
    const auto problems = at_least(logs.of("host"), kWarn);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].level, kError);
    EXPECT_THAT(problems[0].message, ::testing::StartsWith("Failed to load config from " + (dir / "bom.json").string() + ": "));
}

TEST(HostScan, OnlyTheExactLowerCaseSuffixCounts) {
    TempTree tree;
    const auto dir = tree.dir("d");
    const std::string servers = R"({"mcpServers": {"NAME": {"command": "x"}}})";
    for (const char* ignored : {"upper.JSON", "mixed.Json", "backup.json.bak", "longer.jsonx", "plain.txt", "json"}) {
        TempTree::write(dir / ignored, std::string(servers).replace(servers.find("NAME"), 4, ignored));
    }
    TempTree::write(dir / ".hidden.json", std::string(servers).replace(servers.find("NAME"), 4, "hidden"));
    TempTree::write(dir / "kept.json", std::string(servers).replace(servers.find("NAME"), 4, "kept"));
    fs::create_directories(dir / "sub");
    TempTree::write(dir / "sub" / "nested.json", std::string(servers).replace(servers.find("NAME"), 4, "nested"));
    LogCapture logs;
    MCPHost host;
    auto found = names_of(host.scan_servers(dir.string()));
    std::sort(found.begin(), found.end());
    EXPECT_THAT(found, ElementsAre("hidden", "kept"));
    EXPECT_THAT(at_least(logs.of("host"), kWarn), IsEmpty());
}

TEST(HostScan, SinglePathIsAListOfOne) {
    TempTree tree;
    const auto dir = tree.dir("d");
    TempTree::write(dir / "a.json", R"({"mcpServers": {"s1": {"url": "http://127.0.0.1:1/sse"}, "s2": {"command": "y"}}})");
    MCPHost host;
    const ServerTable from_text = host.scan_servers(dir.string());
    const ServerTable from_list = host.scan_servers(std::vector<std::string>{dir.string()});
    EXPECT_THAT(names_of(from_text), ElementsAre("s1", "s2"));
    EXPECT_EQ(json(from_text), json(from_list));
}

TEST(HostScan, EntriesAreTakenAsTheyStandAndLaterFilesReplaceInPlace) {
    TempTree tree;
    const auto a = tree.dir("A"), b = tree.dir("B");
    TempTree::write(a / "first.json", R"({"mcpServers": {
        "s1": {"command": "one"},
        "both": {"url": "http://127.0.0.1:9/sse", "command": "c", "args": ["x"], "extra": {"k": 1}},
        "odd": 5,
        "s2": {"command": "old"}}})");
    TempTree::write(b / "second.json", R"({"mcpServers": {"s3": {"command": "three"}, "s2": {"command": "new"}}})");
    LogCapture logs;
    MCPHost host;
    const ServerTable servers = host.scan_servers({a.string(), b.string()});
    EXPECT_THAT(names_of(servers), ElementsAre("s1", "both", "odd", "s2", "s3"));
    EXPECT_EQ(servers.at("both").dump(),
              R"({"url":"http://127.0.0.1:9/sse","command":"c","args":["x"],"extra":{"k":1}})");
    EXPECT_EQ(servers.at("odd"), json(5));
    EXPECT_EQ(servers.at("s2"), json::parse(R"({"command": "new"})"));
    EXPECT_THAT(at_least(logs.of("host"), kWarn), IsEmpty());
    EXPECT_EQ(logs.count("Get server s2 in file first"), 1u);
    EXPECT_EQ(logs.count("Get server s2 in file second"), 1u);
}

// A local entry that cannot be started is reported as the file is read, and still listed (its
// use then fails with the same reason).
TEST(HostScan, LocalEntriesThatCannotStartAreReportedWhenRead) {
    struct Case {
        const char* entry;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {R"({"command": "srv", "env": {"PORT": 8080}})",
         "Server s in file f cannot be started: The \"env\" member of the server entry must map names to strings; "
         "\"PORT\" is a number"},
        {R"({"command": "srv", "env": {"DEBUG": true}})",
         "Server s in file f cannot be started: The \"env\" member of the server entry must map names to strings; "
         "\"DEBUG\" is a boolean"},
        {R"({"command": "srv", "args": ["--port", 8080]})",
         "Server s in file f cannot be started: The \"args\" member of the server entry must be a list of strings; it "
         "holds a number"},
        {R"({"args": ["x"]})",
         "Server s in file f cannot be started: The server entry has neither a \"url\" nor a \"command\" member"},
        {R"({"command": "srv", "type": "sse"})",
         "Server s in file f cannot be started: The server entry's transport type \"sse\" needs a \"url\" member"},
        {R"({"command": "srv", "args": ["x"], "env": {"A": "1"}, "type": "stdio"})", nullptr},
        {R"({"serverUrl": "http://127.0.0.1:9/mcp", "env": {"PORT": 1}})", nullptr},
        {R"(5)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        TempTree tree;
        const auto dir = tree.dir("d");
        TempTree::write(dir / "f.json", std::string(R"({"mcpServers": {"s": )") + c.entry + "}}");
        LogCapture logs;
        MCPHost host;
        EXPECT_THAT(names_of(host.scan_servers(dir.string())), ElementsAre("s"));
        if (c.warning)
            EXPECT_THAT(at_least(logs.of("host"), kWarn), ElementsAre(LogRecord{"host", kWarn, c.warning}));
        else
            EXPECT_THAT(at_least(logs.of("host"), kWarn), IsEmpty());
    }
}

TEST(HostScan, RepeatedMemberNamesKeepTheLastValue) {
    TempTree tree;
    const auto dir = tree.dir("d");
    TempTree::write(dir / "dup.json", R"({"mcpServers": {"s": {"command": "first"}, "t": {"command": "t"}, "s": {"command": "last"}},
                                          "mcpServers": {"s": {"command": "outer-last", "args": ["a"], "args": ["b"]}, "u": {"command": "u"}}})");
    MCPHost host;
    const ServerTable servers = host.scan_servers(dir.string());
    EXPECT_THAT(names_of(servers), ElementsAre("s", "u"));
    EXPECT_EQ(servers.at("s"), json::parse(R"({"command": "outer-last", "args": ["b"]})"));
}

TEST(HostScan, MissingAndUnlistableDirectoriesAreSkipped) {
    TempTree tree;
    const auto good = tree.dir("good");
    TempTree::write(good / "g.json", R"({"mcpServers": {"g": {"command": "g"}}})");
    const std::string missing = (tree.root() / "missing").string();
    const auto plain_file = tree.root() / "plain";
    TempTree::write(plain_file, "not a directory");
    LogCapture logs;
    MCPHost host;
    const ServerTable servers = host.scan_servers({missing, plain_file.string(), good.string()});
    EXPECT_THAT(names_of(servers), ElementsAre("g"));
    EXPECT_EQ(logs.count("Config directory " + missing + " not found, skipping"), 1u);
    EXPECT_TRUE(mentions(at_least(logs.of("host"), kWarn), plain_file.string()));
}

TEST(HostScan, ScanLineShowsTheAbsoluteNormalisedPathAndFilePathsJoinAsPassed) {
    TempTree tree;
    const auto dir = tree.dir("d");
    TempTree::write(dir / "a.json", R"({"mcpServers": {"s": {"command": "x"}}})");
    const fs::path relative = fs::relative(dir, fs::current_path());
    const std::string passed = (relative / "." / "").string();  // "rel/./" with a trailing separator
    LogCapture logs;
    MCPHost host;
    EXPECT_THAT(names_of(host.scan_servers(passed)), ElementsAre("s"));
    EXPECT_EQ(logs.count("Scanning for server configs in: " + dir.string()), 1u);
    EXPECT_EQ(logs.count("Loaded config from " + passed + "a.json"), 1u);
}

TEST(HostScan, DirectoryNamedLikeAConfigFileIsALoadErrorWithoutDuplicateWarning) {
    TempTree tree;
    const auto a = tree.dir("A"), b = tree.dir("B");
    TempTree::write(a / "x.json", R"({"mcpServers": {"s": {"command": "a"}}})");
    fs::create_directories(b / "x.json");
    LogCapture logs;
    MCPHost host;
    const ServerTable servers = host.scan_servers({a.string(), b.string()});
    EXPECT_EQ(servers.at("s"), json::parse(R"({"command": "a"})"));
    const auto problems = at_least(logs.of("host"), kWarn);
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0].level, kError);
    EXPECT_THAT(problems[0].message, ::testing::StartsWith("Failed to load config from " + (b / "x.json").string()));
}

// Root reads every file whatever its mode, so the unreadable case runs in a child that has
// become the unprivileged user "nobody".
TEST(HostScan, UnreadableLaterFileOnlyLogsTheLoadError) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    TempTree tree;
    const auto a = tree.dir("A"), b = tree.dir("B");
    TempTree::write(a / "x.json", R"({"mcpServers": {"s": {"command": "from-a"}}})");
    TempTree::write(b / "x.json", R"({"mcpServers": {"s": {"command": "from-b"}}})");
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const auto& d : {a, b}) fs::permissions(d, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(a / "x.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::permissions(b / "x.json", fs::perms::owner_read | fs::perms::owner_write);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        json report;
        {
            LogCapture logs;
            MCPHost host;
            report["servers"] = json(host.scan_servers({a.string(), b.string()}));
            report["problems"] = json::array();
            for (const auto& r : logs.records()) {
                if (r.level >= kWarn) report["problems"].push_back({{"level", static_cast<int>(r.level)}, {"message", r.message}});
            }
        }
        const std::string text = report.dump();
        const bool written = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to user nobody here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const json report = json::parse(text);
    EXPECT_EQ(report["servers"], json::parse(R"({"s": {"command": "from-a"}})"));
    ASSERT_EQ(report["problems"].size(), 1u) << report.dump();
    EXPECT_EQ(report["problems"][0]["level"], static_cast<int>(kError));
    EXPECT_THAT(report["problems"][0]["message"].get<std::string>(),
                ::testing::StartsWith("Failed to load config from " + (b / "x.json").string() + ": "));
}

}  // namespace
}  // namespace qel
