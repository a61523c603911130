// The built-in server's tools against a temporary home and a made-up machine, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "builtin/confinement.hpp"
#include "builtin_test_helpers.hpp"
#include "files.hpp"
#include "platform/log/log_setup.hpp"
#include "process_probe.hpp"

namespace qel::builtin_test {
namespace {

namespace fs = std::filesystem;

// The tools report resolved paths, so expected text must be resolved too in case the temporary
// directory itself lies behind a link.
std::string root_of(const test::TempDir& directory) { return fs::canonical(directory.path()).string(); }

// One row of a table: the call to make, whether it must be an error, and what its text must and
// must not contain. The default for text_lacks lets most rows leave it out.
struct ToolCase {
    const char* name;
    const char* tool;
    json arguments;
    bool is_error;
    std::vector<std::string> text_has;      // substrings of the answer's text
    std::vector<std::string> text_lacks = {};
};

// Runs each row as a separate call. An answer without "isError" is no tool result at all and ends
// the table, while a wrong flag or text is recorded and the remaining rows still run.
void run_cases(const builtin::Environment& environment, const std::vector<ToolCase>& cases) {
    for (const auto& c : cases) {
        json result = call_tool(environment, c.tool, c.arguments);
        ASSERT_TRUE(result.contains("isError")) << c.name << ": " << result.dump();
        EXPECT_EQ(result["isError"], c.is_error) << c.name << ": " << text_of(result);
        const std::string text = text_of(result);
        for (const auto& part : c.text_has) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << text;
        for (const auto& part : c.text_lacks) EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": " << text;
    }
}

// A home with a few files, hidden ones, a link inside and links out, and a private store.
class BuiltinToolsHome : public ::testing::Test {
   protected:
    // The fixture is built anew for each test, and the sizes and names below are quoted in the
    // expected answers, so changing a file here means changing those too. For example, notes.txt
    // has 22 bytes in its first line and 12 in its second, listed as 34 bytes.
    void SetUp() override {
        environment.home = home.path().string();
        test::write_file(home / "notes.txt", "Shopping: milk, bread\nsecond line\n");
        // The explicit length keeps the bytes from the NUL on, which a plain C string would drop:
        // 8 for the header and 3 after it make the 11 bytes the listing must show. They also make
        // the file binary for the read test.
        test::write_file(home / "Documents/report-2024.pdf", std::string("%PDF-1.4\0\x01\x02", 11));
        test::write_file(home / "Documents/Report-draft.txt", "draft");
        test::write_file(home / "Documents/deep/a/b/needle.txt", "found me");
        test::write_file(home / ".hidden-config", "x=1");
        test::write_file(home / "umlaut.txt", "Grüße aus Köln");
        test::write_file(home / ".ssh/id_ed25519", "PRIVATE KEY");
        fs::create_symlink(home / "notes.txt", home / "link-to-notes");
        // This link and the next two lead out of home in different ways: to a system directory, to
        // a single file, and to a directory from deeper down. The confinement test names each of
        // them.
        fs::create_symlink("/etc", home / "etc-link");
        // The target is written only two lines further down, which works because a symbolic link
        // may be created before its target exists.
        fs::create_symlink(outside.path() / "secret.txt", home / "file-link-out");
        fs::create_symlink(outside.path(), home / "Documents/dir-link-out");
        test::write_file(outside / "secret.txt", "outside");
        ::mkfifo((home / "pipe").c_str(), 0600);
    }

    test::TempDir home;
    // A second temporary directory stands for everything beyond home, and nothing in it may be
    // reached by any tool.
    test::TempDir outside;
    builtin::Environment environment;
};

// Checks that hidden names are left out but mentioned by default, and that an absent, a relative
// and a tilde path all start from home. A bad argument comes back as a tool error with a message,
// not as a protocol error.
TEST_F(BuiltinToolsHome, ListsDirectories) {
    run_cases(environment,
              {
                  {"home by default", "list_directory", json::object(), false,
                   {"Documents/", "notes.txt (34 bytes)", "link-to-notes (symbolic link)", "hidden entries not shown"},
                   {".hidden-config", ".ssh"}},
                  {"hidden on request", "list_directory", {{"include_hidden", true}}, false,
                   {".hidden-config", ".ssh/"}},
                  {"relative path", "list_directory", {{"path", "Documents"}}, false,
                   {"report-2024.pdf (11 bytes)", "deep/"}},
                  {"tilde path", "list_directory", {{"path", "~/Documents/deep"}}, false, {"a/"}},
                  {"a file is not a directory", "list_directory", {{"path", "notes.txt"}}, true, {"Not a directory"}},
                  {"wrong argument type", "list_directory", {{"path", 5}}, true, {"\"path\" must be a string"}},
              });
    json result = call_tool(environment, "list_directory", {{"path", "Documents"}});
    // The capital R comes before the lower-case names "deep", "dir-link-out" and
    // "report-2024.pdf", as in byte order, so this entry is expected first. Its content "draft"
    // gives the size 5.
    EXPECT_EQ(result["structuredContent"]["entries"][0]["name"], "Report-draft.txt");
    EXPECT_EQ(result["structuredContent"]["entries"][0]["size"], 5);
}

// Depth counts the name itself: Documents is 1, deep 2, a 3, b 4 and needle.txt 5, so the default
// limit finds the needle and a max_depth of 4 does not. An out-of-range depth must be refused, not
// quietly reduced. The trailing space in "1 match " keeps the plural "matches" from passing.
TEST_F(BuiltinToolsHome, SearchesByNameWithinBounds) {
    const std::string root = environment.home;
    run_cases(environment,
              {
                  {"glob", "search_files", {{"pattern", "*.pdf"}}, false, {root + "/Documents/report-2024.pdf"}},
                  {"a plain word matches inside names, any case", "search_files", {{"pattern", "report"}}, false,
                   {"2 matches", "Report-draft.txt", "report-2024.pdf"}},
                  {"case sensitive", "search_files", {{"pattern", "Report*"}, {"case_sensitive", true}}, false,
                   {"1 match "}, {"report-2024"}},
                  {"deep enough", "search_files", {{"pattern", "needle*"}}, false, {"/Documents/deep/a/b/needle.txt"}},
                  {"not deep enough", "search_files", {{"pattern", "needle*"}, {"max_depth", 4}}, false,
                   {"No names matching"}},
                  {"result bound", "search_files", {{"pattern", "*"}, {"max_results", 2}}, false,
                   {"Stopped after 2 results"}},
                  {"hidden skipped", "search_files", {{"pattern", "*config*"}}, false, {"No names matching"}},
                  {"hidden on request, private store still skipped", "search_files",
                   {{"pattern", "*"}, {"include_hidden", true}}, false, {".hidden-config"}, {"id_ed25519"}},
                  {"links to directories are not followed", "search_files", {{"pattern", "secret*"}}, false,
                   {"No names matching"}},
                  {"depth out of range", "search_files", {{"pattern", "x"}, {"max_depth", 99}}, true,
                   {"\"max_depth\" must be a whole number from 1 to 10"}},
                  {"no pattern", "search_files", json::object(), true, {"\"pattern\" is required"}},
              });
}

// The cut at 3 bytes falls inside a character: G and r take one byte each and ü takes two, so only
// "Gr" may be shown although 3 bytes were allowed. The FIFO has no writer, so an ordinary open for
// reading would hang the test; it has to be refused by its file type.
TEST_F(BuiltinToolsHome, ReadsTextAndRefusesTheRest) {
    run_cases(environment,
              {
                  {"text", "read_text_file", {{"path", "notes.txt"}}, false, {"Shopping: milk, bread\nsecond line"}},
                  {"UTF-8", "read_text_file", {{"path", "~/umlaut.txt"}}, false, {"Grüße aus Köln"}},
                  {"through a link inside home", "read_text_file", {{"path", "link-to-notes"}}, false, {"Shopping"}},
                  {"cut at the bound, never inside a character", "read_text_file",
                   {{"path", "umlaut.txt"}, {"max_bytes", 3}}, false, {"Gr\n", "only its first 3 bytes are shown"}},
                  {"binary", "read_text_file", {{"path", "Documents/report-2024.pdf"}}, true, {"not a text file"}},
                  {"directory", "read_text_file", {{"path", "Documents"}}, true, {"use list_directory"}},
                  {"FIFO (would block)", "read_text_file", {{"path", "pipe"}}, true, {"not a regular file"}},
                  {"missing", "read_text_file", {{"path", "nope.txt"}}, true, {"No such file or directory"}},
                  {"no path", "read_text_file", json::object(), true, {"\"path\" is required"}},
              });
}

// Each path is tried with both a reading and a listing tool, and the expected message is the same
// for both. The path check must therefore come before any check of the file's type: reading the
// directory .ssh has to name the store, not suggest list_directory.
TEST_F(BuiltinToolsHome, ConfinesEveryPathToHome) {
    const std::string root = environment.home;
    // 300 bytes is more than the 255 that common Linux file systems allow for one name, although
    // the path as a whole is short enough.
    const std::string long_name(300, 'n');
    // Grows by two bytes at a time to exactly 5000, the number the expected message quotes, which
    // is beyond Linux's 4096-byte path limit.
    std::string very_long;
    while (very_long.size() < 5000) very_long += "d/";
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    // The rows go from paths that leave home by their spelling alone, through links that leave it
    // only once resolved, to stores inside home that are still refused. A path outside home gets
    // the same message whether or not it exists, so the answer doesn't reveal which. The last row
    // needs its explicit length, 9 + 1 + 11 = 21 bytes, because system calls would stop at the NUL
    // and see just notes.txt.
    const Case cases[] = {
        {"parent directory", "..", "is outside the home directory"},
        {"parent inside a relative path", "Documents/../../" + fs::path(outside.path()).filename().string(),
         "is outside the home directory"},
        {"absolute outside", "/etc/passwd", "is outside the home directory"},
        {"absolute outside that does not exist", "/nonexistent/file", "is outside the home directory"},
        {"absolute that climbs out", root + "/../..", "is outside the home directory"},
        {"directory link out", "etc-link/passwd", "through a symbolic link"},
        {"file link out", "file-link-out", "through a symbolic link"},
        {"link out deeper down", "~/Documents/dir-link-out/secret.txt", "through a symbolic link"},
        {"credential store", "~/.ssh/id_ed25519", "store of keys or passwords"},
        {"credential store directory", ".ssh", "store of keys or passwords"},
        {"too long for a path", very_long, "The path is too long (5000 bytes"},
        {"too long for a name", long_name, "The path is too long"},
        {"NUL byte", std::string("notes.txt\0/etc/passwd", 21), "NUL"},
    };
    for (const auto& c : cases)
        for (const char* tool : {"read_text_file", "list_directory"}) {
            json result = call_tool(environment, tool, {{"path", c.path}});
            EXPECT_EQ(result["isError"], true) << c.name << " / " << tool;
            EXPECT_NE(text_of(result).find(c.message), std::string::npos) << c.name << " / " << tool << ": "
                                                                          << text_of(result);
            EXPECT_EQ(text_of(result).find("outside\n"), std::string::npos) << "content leaked: " << c.name;
        }
    // The search's starting point and the disk usage path go through the same check.
    EXPECT_EQ(call_tool(environment, "search_files", {{"pattern", "*"}, {"path", "/etc"}})["isError"], true);
    // The link itself lies inside home, so this is refused only if the path is resolved before it
    // is compared.
    EXPECT_EQ(call_tool(environment, "get_disk_usage", {{"path", "etc-link"}})["isError"], true);
}

TEST(BuiltinConfinement, KnowsWhichPlacesUnderHomeArePrivate) {
    test::TempDir home;
    builtin::HomeConfinement confinement(home.path().string());
    const std::string root = confinement.home();
    const char* const keys = "is in a store of keys or passwords";
    const char* const browser = "is in a web browser's profile";
    const char* const service = "belongs to the assistant's MCP service";
    struct Case {
        std::string relative;
        const char* reason;  // nullptr: not private
    };
    const Case cases[] = {
        {".ssh/id_rsa", keys},
        {".config/gh/hosts.yml", keys},
        {".npmrc", keys},
        {".pypirc", keys},
        {".mozilla/firefox/abc.default/logins.json", browser},
        {".config/google-chrome/Default/Login Data", browser},
        {".config/chromium", browser},
        {".var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini", browser},
        {".local/share/quivon/qel-ai-agent/default-agent/mcp-servers/remote.json", service},
        {".local/share/quivon/qel-ai-agent/oauth/tokens", service},
        {".cache/quivon/qel-ai-agent/qel-aiagent-mcp.log.3", service},
        // Neighbours that only look alike.
        {".npmrc.example", nullptr},
        {".config/gh/config.yml", nullptr},
        {".mozilla-notes.txt", nullptr},
        {".config/chromium-themes/x", nullptr},
        {".local/share/quivon/qel-ai-assistant/db/basic", nullptr},
        {".local/share/quivon", nullptr},
        {"Documents/.ssh/notes", nullptr},
    };
    for (const auto& c : cases) {
        const char* reason = confinement.private_reason(root + "/" + c.relative);
        if (c.reason == nullptr)
            EXPECT_EQ(reason, nullptr) << c.relative << ": " << reason;
        else
            EXPECT_TRUE(reason && std::string_view(reason).find(c.reason) == 0) << c.relative;
    }
    // Wherever the service puts its log, the file tools stay out of it.
    EXPECT_TRUE(confinement.is_private((log::log_directory(root) / "qel-aiagent-mcp.log").string()));
}

TEST_F(BuiltinToolsHome, RefusesTheServiceOwnFilesProfilesAndSecondNames) {
    const std::string secret = "SECRET-MATERIAL";
    const char* const places[] = {
        ".local/share/quivon/qel-ai-agent/default-agent/mcp-servers/remote.json",
        ".local/share/quivon/qel-ai-agent/oauth/tokens.json",
        ".cache/quivon/qel-ai-agent/qel-aiagent-mcp.log",
        ".mozilla/firefox/abc.default/logins.json",
        ".config/google-chrome/Default/Preferences",
        ".config/chromium/Default/Preferences",
        ".config/gh/hosts.yml",
        ".npmrc",
        ".pypirc",
    };
    for (const char* place : places) test::write_file(home / place, secret);
    test::write_file(home / ".ssh/id_rsa", secret);
    // Second names made under home: for a private key, and for an ordinary file.
    ASSERT_EQ(::link((home / ".ssh/id_rsa").c_str(), (home / "Documents/key-backup.txt").c_str()), 0);
    ASSERT_EQ(::link((home / "notes.txt").c_str(), (home / "notes-again.txt").c_str()), 0);

    std::vector<ToolCase> cases;
    for (const char* place : places)
        cases.push_back({place, "read_text_file", {{"path", std::string("~/") + place}}, true, {"Access denied"},
                         {secret}});
    cases.push_back({"hard link to a key", "read_text_file", {{"path", "Documents/key-backup.txt"}}, true,
                     {"has 2 hard links"}, {secret}});
    cases.push_back({"hard link to a note", "read_text_file", {{"path", "notes-again.txt"}}, true,
                     {"has 2 hard links"}, {"Shopping"}});
    cases.push_back({"the service's directory", "list_directory", {{"path", "~/.cache/quivon/qel-ai-agent"}}, true,
                     {"belongs to the assistant's MCP service"}, {"qel-aiagent-mcp.log"}});
    cases.push_back({"a browser profile", "list_directory", {{"path", "~/.mozilla/firefox"}}, true,
                     {"web browser's profile"}, {"abc.default"}});
    cases.push_back({"the search does not enter them", "search_files",
                     {{"pattern", "*"}, {"include_hidden", true}, {"max_results", 500}}, false, {"notes.txt"},
                     {"mcp-servers", "qel-aiagent-mcp.log", "abc.default", "hosts.yml", ".npmrc", ".pypirc"}});
    run_cases(environment, cases);
}

TEST(BuiltinToolsBounds, ReadNoMoreOfAFolderThanTheyShow) {
    test::TempDir home;
    builtin::Environment environment;
    environment.home = home.path().string();
    environment.listing_limit = 10;
    environment.search_visit_limit = 100;
    // Long names, so that a folder read to its end (about 5 MB) stands out from what is shown.
    const std::string stem(200, 'n');
    fs::create_directory(home / "crowd");
    for (int i = 0; i < 12000; ++i)
        ::close(::open((home / "crowd" / (stem + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

    struct Case {
        const char* tool;
        json arguments;
        const char* text;
        const char* listed;
        std::size_t count;
    };
    const Case cases[] = {
        {"list_directory", {{"path", "crowd"}}, "holds more than 10 entries", "entries", 10},
        {"search_files", {{"pattern", "n*"}, {"path", "crowd"}, {"max_results", 500}},
         "Stopped after looking at 100 entries", "matches", 100},
        {"search_files", {{"pattern", "none"}, {"path", "crowd"}},
         "hidden entries skipped).\nStopped after looking at 100 entries", "matches", 0},
    };
    call_tool(environment, "list_directory", json::object());  // what the first call of all sets up
    for (const auto& c : cases) {
        json result;
        const std::size_t growth = test::peak_growth_kib([&] { result = call_tool(environment, c.tool, c.arguments); });
        EXPECT_EQ(result["isError"], false) << c.tool << ": " << text_of(result);
        EXPECT_NE(text_of(result).find(c.text), std::string::npos) << c.tool << ": " << text_of(result).substr(0, 300);
        EXPECT_EQ(result["structuredContent"][c.listed].size(), c.count) << c.tool;
        EXPECT_EQ(result["structuredContent"]["truncated"], true) << c.tool;
        if (!test::built_with_address_sanitizer) EXPECT_LT(growth, 1024u) << c.tool << " held the whole folder";
    }
}

// Home may itself be a symbolic link. A path must then be accepted in either spelling, which needs
// both sides resolved before comparing; otherwise the canonical spelling would look like a path
// outside home, or the link to home like a link out of it.
TEST_F(BuiltinToolsHome, HomeReachedThroughALinkStillCounts) {
    test::TempDir links;
    fs::create_symlink(home.path(), links / "home");
    builtin::Environment linked = environment;
    linked.home = (links / "home").string();
    run_cases(linked, {
                          {"spelled through the link", "read_text_file", {{"path", linked.home + "/notes.txt"}}, false,
                           {"Shopping"}},
                          {"spelled canonically", "read_text_file", {{"path", root_of(home) + "/notes.txt"}}, false,
                           {"Shopping"}},
                      });
}

TEST(BuiltinToolsTime, AnswersLocalAndConvertedTimes) {
    test::TempDir home;
    builtin::Environment environment;
    environment.home = home.path().string();
    // Taken before any conversion, so that the last check can compare the local zone after several
    // conversions with this one.
    json local = call_tool(environment, "get_current_time", json::object());
    ASSERT_EQ(local["isError"], false) << text_of(local);
    EXPECT_NE(text_of(local).find("(local)"), std::string::npos) << text_of(local);
    // A minute of tolerance covers a slow machine while still catching a value in the wrong unit
    // or shifted by a time zone.
    EXPECT_NEAR(local["structuredContent"]["unix_time"].get<double>(), double(std::time(nullptr)), 60);

    // Tokyo has no daylight saving time, so its abbreviation and offset can be written down for
    // any date. The two last rows name things that may well exist on disk, a file reached by
    // climbing out and a directory of the zone database, and both must be refused like an unknown
    // name.
    run_cases(environment,
              {
                  {"fixed offset", "get_current_time", {{"timezone", "Asia/Tokyo"}}, false,
                   {"JST (UTC+09:00), time zone Asia/Tokyo"}},
                  {"UTC", "get_current_time", {{"timezone", "UTC"}}, false, {"(UTC+00:00), time zone UTC"}},
                  {"unknown zone named", "get_current_time", {{"timezone", "Mars/Olympus_Mons"}}, true,
                   {"Unknown time zone \"Mars/Olympus_Mons\""}},
                  {"a path is no zone", "get_current_time", {{"timezone", "../../../etc/passwd"}}, true,
                   {"Unknown time zone"}},
                  {"a directory is no zone", "get_current_time", {{"timezone", "Europe"}}, true, {"Unknown time zone"}},
              });
    json tokyo = call_tool(environment, "get_current_time", {{"timezone", "Asia/Tokyo"}});
    EXPECT_EQ(tokyo["structuredContent"]["utc_offset"], "+09:00");
    // The conversion leaves the process's own zone as it was.
    EXPECT_EQ(call_tool(environment, "get_current_time", json::object())["structuredContent"]["timezone"],
              local["structuredContent"]["timezone"]);
}

// The environment points the tools at files written here, so the expected text doesn't depend on
// the real machine. The kernel release and the disk figures still come from the real one, so the
// first is looked up at run time and the second are matched only by their labels.
TEST(BuiltinToolsMachine, DescribesSystemDiskAndPower) {
    test::TempDir home, machine;
    builtin::Environment environment;
    environment.home = home.path().string();
    // The first file is never created, so the answer has to come from the second.
    environment.os_release_files = {(machine / "missing").string(), (machine / "os-release").string()};
    environment.proc_dir = (machine / "proc").string();
    environment.power_supply_dir = (machine / "power").string();
    // Both names are present to show that PRETTY_NAME is the one reported.
    test::write_file(machine / "os-release", "NAME=\"Testix\"\nPRETTY_NAME=\"Testix GNU/Linux 7 (frog)\"\n");
    test::write_file(machine / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Imaginary CPU @ 3.00GHz\n");
    // Divided by 1048576 kB per GiB, these give 15.56 and 7.78, shown as 15.6 and 7.8.
    test::write_file(machine / "proc/meminfo", "MemTotal:       16318464 kB\nMemAvailable:    8159232 kB\n");
    // 273785 seconds are 3 days (259200), 4 hours (14400) and 185 seconds, shown as 3 minutes; the
    // rest is cut off.
    test::write_file(machine / "proc/uptime", "273785.12 1000.0\n");
    test::write_file(machine / "proc/loadavg", "0.52 0.41 0.30 1/234 5678\n");
    struct utsname names {};
    ::uname(&names);

    // The power row has to run before the supply files below are written, because it checks the
    // answer when the directory doesn't exist.
    run_cases(environment,
              {
                  {"system", "get_system_info", json::object(), false,
                   {"Operating system: Testix GNU/Linux 7 (frog)", std::string("Kernel: Linux ") + names.release,
                    "CPU: Imaginary CPU @ 3.00GHz", "Memory: 7.8 GiB available of 15.6 GiB total",
                    "Uptime: 3 days, 4 hours, 3 minutes", "Load average: 0.52, 0.41, 0.30"}},
                  {"disk: home and root", "get_disk_usage", json::object(), false,
                   {"Home directory (" + root_of(home) + "):", "System (root file system) (/):", "% used)"}},
                  {"disk: a path under home", "get_disk_usage", {{"path", "~"}}, false, {"Path (" + root_of(home)}},
                  {"disk: outside home", "get_disk_usage", {{"path", "/"}}, true, {"outside the home directory"}},
                  {"power: none present is a normal answer", "get_power_status", json::object(), false,
                   {"No batteries or power adapters were found"}},
              });

    test::write_file(machine / "power/BAT0/type", "Battery\n");
    test::write_file(machine / "power/BAT0/status", "Discharging\n");
    test::write_file(machine / "power/BAT0/capacity", "76\n");
    // The time remaining is the energy left divided by the power drawn: 38000000 / 11400000 is
    // 3.33 hours, or 200 minutes, shown as 3 h 20 min. With the full energy of 50000000 it also
    // agrees with the capacity of 76 percent.
    test::write_file(machine / "power/BAT0/energy_now", "38000000\n");
    test::write_file(machine / "power/BAT0/energy_full", "50000000\n");
    test::write_file(machine / "power/BAT0/power_now", "11400000\n");
    test::write_file(machine / "power/AC/type", "Mains\n");
    test::write_file(machine / "power/AC/online", "0\n");
    test::write_file(machine / "power/hidpp_battery_0/type", "Battery\n");
    // The scope "Device" marks a battery that powers a peripheral and not the machine. This one
    // has a level in words in place of a percentage, so the answer must do without a number.
    test::write_file(machine / "power/hidpp_battery_0/scope", "Device\n");
    test::write_file(machine / "power/hidpp_battery_0/status", "Charging\n");
    test::write_file(machine / "power/hidpp_battery_0/capacity_level", "Normal\n");
    run_cases(environment, {{"power: battery, adapter and a mouse", "get_power_status", json::object(), false,
                             {"Battery BAT0: 76%, discharging, about 3 h 20 min remaining",
                              "Power adapter AC (Mains): not connected",
                              "Battery hidpp_battery_0 [peripheral]: level Normal, charging"}}});
    json power = call_tool(environment, "get_power_status", json::object());
    // The adapter is offline, and the peripheral that is charging must not make the machine count
    // as being on mains power.
    EXPECT_EQ(power["structuredContent"]["on_mains_power"], false);
    // Also fixes the order: BAT0 comes before the peripheral's battery.
    EXPECT_EQ(power["structuredContent"]["batteries"][0]["minutes_remaining"], 200);
}

TEST(BuiltinToolsMachine, FailsEveryFileToolClearlyWithoutAHome) {
    builtin::Environment environment;
    environment.home = "/nonexistent-home-for-test";
    for (const char* tool : {"list_directory", "read_text_file", "search_files", "get_disk_usage"}) {
        // Both arguments are passed to every tool, so none can fail for lack of a required one and
        // the message has to be about the home directory.
        json result = call_tool(environment, tool, {{"path", "x"}, {"pattern", "x"}});
        EXPECT_EQ(result["isError"], true) << tool;
        EXPECT_NE(text_of(result).find("home directory"), std::string::npos) << tool << ": " << text_of(result);
    }
}

}  // namespace
}  // namespace qel::builtin_test
