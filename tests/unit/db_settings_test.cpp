// The assistant's "ThirdPartyMcp" setting, read from real SQLite files made by the test.
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_log_capture.hpp"
#include "handle/third_party_gate.hpp"
#include "run_loop.hpp"
#include "util/db_utils.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SettingValueConversion, ConvertsLikeAnIntegerOrRefuses) {
    struct Case {
        const char* name;
        SqlValue value;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"integer 1", std::int64_t{1}, true},
        {"integer 2", std::int64_t{2}, true},
        {"integer -1", std::int64_t{-1}, true},
        {"integer 0", std::int64_t{0}, false},
        {"largest integer", std::numeric_limits<std::int64_t>::max(), true},
        {"real 0.5 truncates to 0", 0.5, false},
        {"real -0.99 truncates to 0", -0.99, false},
        {"real 1.5 truncates to 1", 1.5, true},
        {"real -1.0", -1.0, true},
        {"real NaN", std::nan(""), std::nullopt},
        {"text 1", std::string("1"), true},
        {"text 1 with spaces", std::string("  1 \t\n"), true},
        {"text with Unicode spaces", std::string("\u3000-3\u00A0"), true},
        {"text 0", std::string("0"), false},
        {"text +000", std::string("+000"), false},
        {"text longer than any integer type", std::string("123456789012345678901234567890"), true},
        {"text zeros longer than any integer type", std::string("-000000000000000000000000000000"), false},
        {"text true", std::string("true"), std::nullopt},
        {"text 1.0", std::string("1.0"), std::nullopt},
        {"text empty", std::string(""), std::nullopt},
        {"text only a sign", std::string("-"), std::nullopt},
        {"text sign apart from digits", std::string("- 1"), std::nullopt},
        {"text two signs", std::string("+-1"), std::nullopt},
        {"text hexadecimal", std::string("0x1"), std::nullopt},
        {"text inner space", std::string("1 0"), std::nullopt},
        {"blob read as text", SqlBlob{" 7 "}, true},
        {"blob zero", SqlBlob{"0"}, false},
        {"blob not a number", SqlBlob{"yes"}, std::nullopt},
        {"NULL", SqlNull{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(integer_value_is_nonzero(c.value), c.expected) << c.name;
}

TEST(SettingValueConversion, InfiniteRealIsNotAConversionFailure) {
    EXPECT_THROW(integer_value_is_nonzero(std::numeric_limits<double>::infinity()), std::overflow_error);
    EXPECT_THROW(integer_value_is_nonzero(-std::numeric_limits<double>::infinity()), std::overflow_error);
}

class Sqlite {
   public:
    explicit Sqlite(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    }
    ~Sqlite() { sqlite3_close(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        }
        sqlite3_free(error);
    }

   private:
    sqlite3* db_ = nullptr;
};

class SettingsDb : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "db-settings-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        path_ = dir_ / "basic";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A settings database in the assistant's shape, with one row for the setting (if a value is given).
    void make_db(const std::optional<std::string>& value_sql) {
        Sqlite db(path_);
        db.exec("CREATE TABLE config (id INTEGER PRIMARY KEY, name TEXT, value)");
        db.exec("INSERT INTO config (name, value) VALUES ('OtherSetting', 1)");
        if (value_sql) db.exec("INSERT INTO config (name, value) VALUES ('ThirdPartyMcp', " + *value_sql + ")");
    }
    std::vector<LogRecord> db_logs(const LogCapture& logs) const { return logs.of("agent.db"); }

    fs::path dir_;
    fs::path path_;
};

TEST_F(SettingsDb, StoredValues) {
    struct Case {
        const char* value_sql;
        bool expected;
        const char* warning;  // the conversion warning, if one is expected
    };
    const Case cases[] = {
        {"1", true, nullptr},
        {"2", true, nullptr},
        {"-1", true, nullptr},
        {"0", false, nullptr},
        {"'1'", true, nullptr},
        {"'  1  '", true, nullptr},
        {"'0'", false, nullptr},
        {"'true'", false, "value字段值无法转换为整数: true"},
        {"'1.0'", false, "value字段值无法转换为整数: 1.0"},
        {"0.5", false, nullptr},
        {"1.5", true, nullptr},
        {"X'2031'", true, nullptr},  // the blob " 1"
        {"NULL", false, "value字段值无法转换为整数: NULL"},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        make_db(std::string(c.value_sql));
        LogCapture logs;
        EXPECT_EQ(get_third_party_mcp_enabled(path_), c.expected) << c.value_sql;
        if (c.warning) {
            EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::warn, c.warning})) << c.value_sql;
        } else {
            EXPECT_THAT(db_logs(logs), IsEmpty()) << c.value_sql;
        }
    }
}

TEST_F(SettingsDb, MissingFile) {
    LogCapture logs;
    EXPECT_FALSE(get_third_party_mcp_enabled(path_));
    EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::warn, "数据库文件不存在: " + path_.string()}));
}

TEST_F(SettingsDb, NoRowForTheSetting) {
    make_db(std::nullopt);
    LogCapture logs;
    EXPECT_FALSE(get_third_party_mcp_enabled(path_));
    EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::info, "未找到ThirdPartyMcp配置记录"}));
}

TEST_F(SettingsDb, OnlyTheFirstRowCounts) {
    make_db(std::string("0"));
    Sqlite(path_).exec("INSERT INTO config (name, value) VALUES ('ThirdPartyMcp', 1)");
    EXPECT_FALSE(get_third_party_mcp_enabled(path_));
}

TEST_F(SettingsDb, EngineFailures) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"no config table",
         [](const fs::path& p) { Sqlite(p).exec("CREATE TABLE settings (name TEXT, value)"); },
         "SQLite操作错误: no such table: config"},
        {"no value column",
         [](const fs::path& p) { Sqlite(p).exec("CREATE TABLE config (name TEXT, setting)"); },
         "SQLite操作错误: no such column: value"},
        {"empty file", [](const fs::path& p) { std::ofstream{p}; }, "SQLite操作错误: no such table: config"},
        {"not a database",
         [](const fs::path& p) { std::ofstream{p} << std::string(2048, 'x'); },
         "读取第三方MCP服务配置时发生错误: file is not a database"},
        {"a directory at the path", [](const fs::path& p) { fs::create_directory(p); },
         "SQLite操作错误: disk I/O error"},
        {"an infinite real",
         [](const fs::path& p) {
             Sqlite db(p);
             db.exec("CREATE TABLE config (name TEXT, value)");
             db.exec("INSERT INTO config VALUES ('ThirdPartyMcp', 9e999)");
         },
         "读取第三方MCP服务配置时发生错误: cannot convert float infinity to integer"},
    };
    for (const auto& c : cases) {
        fs::remove_all(path_);
        c.prepare(path_);
        LogCapture logs;
        EXPECT_FALSE(get_third_party_mcp_enabled(path_)) << c.name;
        EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::err, c.expected})) << c.name;
    }
}

// The database belongs to the assistant: reading leaves every file as it was and no handle open.
TEST_F(SettingsDb, ReadsWithoutWritingAndClosesOnEveryPath) {
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    make_db(std::string("1"));
    const auto size = fs::file_size(path_);
    const auto modified = fs::last_write_time(path_);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(get_third_party_mcp_enabled(path_));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path().filename().string());
    EXPECT_THAT(files, ElementsAre("basic"));
    EXPECT_EQ(fs::file_size(path_), size);
    EXPECT_EQ(fs::last_write_time(path_), modified);

    fs::remove(path_);
    std::ofstream{path_} << std::string(2048, 'x');
    EXPECT_FALSE(get_third_party_mcp_enabled(path_));
    fs::remove(path_);
    Sqlite(path_).exec("CREATE TABLE other (x)");
    EXPECT_FALSE(get_third_party_mcp_enabled(path_));
    EXPECT_EQ(open_descriptors(), before);
}

// Another connection that holds the database exclusively: the read waits its busy time, then gives up.
TEST_F(SettingsDb, ExclusiveLockOfAnotherConnection) {
    make_db(std::string("1"));
    Sqlite holder(path_);
    holder.exec("BEGIN EXCLUSIVE");
    LogCapture logs;
    EXPECT_FALSE(get_third_party_mcp_enabled(path_));
    EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::err, "SQLite操作错误: database is locked"}));
    holder.exec("COMMIT");
    EXPECT_TRUE(get_third_party_mcp_enabled(path_));
}

// A database that its owner holds is neither "allowed" nor "not allowed": the last setting read
// stays (none at first), and the wait for it leaves the loop free for others.
TEST_F(SettingsDb, ABusyDatabaseKeepsTheLastSettingReadAndNeverBlocksTheLoop) {
    make_db(std::string("1"));
    Sqlite holder(path_);
    ThirdPartyGate gate(path_);
    const std::string busy = "The settings database is busy (database is locked); ";

    holder.exec("BEGIN EXCLUSIVE");
    {
        LogCapture logs;
        EXPECT_EQ(read_third_party_mcp_setting(path_).busy, std::optional<std::string>("database is locked"));
        EXPECT_FALSE(gate.read_now());
        EXPECT_FALSE(gate.known());
        EXPECT_FALSE(gate.try_read());
        EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::warn,
                                                         busy + "no setting read yet: third-party servers wait until "
                                                                "it can be read"}));
    }
    holder.exec("COMMIT");
    EXPECT_TRUE(gate.read_now());
    EXPECT_TRUE(gate.known());

    // Now allowed, then the database is held and the setting switched off inside that hold.
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("UPDATE config SET value = 0 WHERE name = 'ThirdPartyMcp'");
    {
        LogCapture logs;
        EXPECT_TRUE(gate.read_now());
        EXPECT_THAT(db_logs(logs), ElementsAre(LogRecord{"agent.db", spdlog::level::warn,
                                                         busy + "keeping the last setting read: third-party servers allowed"}));
    }

    // A waiting read, while another task of the loop ends the hold: the read then sees the new value.
    asio::io_context context;
    std::vector<std::string> order;
    auto waiting = [&]() -> awaitable<bool> {
        const bool allowed = co_await gate.read_waiting();
        order.push_back("read");
        co_return allowed;
    };
    auto releasing = [&]() -> awaitable<void> {
        asio::steady_timer timer{co_await asio::this_coro::executor, std::chrono::milliseconds(200)};
        co_await timer.async_wait(use_awaitable);
        order.push_back("released");
        holder.exec("COMMIT");
    };
    asio::co_spawn(context, releasing(), asio::detached);
    LogCapture logs;
    EXPECT_EQ(test::run_until_done(context, waiting()), std::optional<bool>(false));
    EXPECT_EQ(order, (std::vector<std::string>{"released", "read"}));
    EXPECT_THAT(db_logs(logs), IsEmpty());
}

TEST_F(SettingsDb, DefaultPathIsUnderHome) {
    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", dir_.c_str(), 1);
    const fs::path expected = dir_ / ".local/share/quivon/qel-ai-assistant/db/basic";
    EXPECT_EQ(assistant_settings_db_path(), expected);
    fs::create_directories(expected.parent_path());
    {
        Sqlite db(expected);
        db.exec("CREATE TABLE config (name TEXT, value)");
        db.exec("INSERT INTO config VALUES ('ThirdPartyMcp', 1)");
    }
    EXPECT_TRUE(get_third_party_mcp_enabled());
    if (saved) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace qel
