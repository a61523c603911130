#include "util/db_utils.hpp"

#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/logging.hpp"
#include "util/unicode_space.hpp"
#include "platform/proc/environment.hpp"

namespace qel {
namespace {

constexpr auto kSettingName = "ThirdPartyMcp";
// A writer of the assistant may hold the database for a moment; wait that long, then give up.
constexpr int kBusyTimeoutMs = 5000;

// A failure reported by the database engine, with its primary result code.
class SqliteError : public std::runtime_error {
   public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The engine's "operational" failures: the database could not be used as asked (cannot open,
    // missing table or column, locked or busy, I/O), as opposed to a damaged or foreign file.
    // Another connection holds the database: the answer is unknown, not "no".
    bool busy() const { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }
    bool operational() const {
        switch (code_ & 0xFF) {
            case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY:
            case SQLITE_LOCKED: case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR:
            case SQLITE_FULL: case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY:
            case SQLITE_SCHEMA:
                return true;
            default:
                return false;
        }
    }

   private:
    int code_;
};

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* db, int code) {
    throw SqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

Db open_read_only(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db{raw};  // a handle is allocated even when the open fails, and must be closed
    if (rc != SQLITE_OK) fail(db.get(), rc);
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    return db;
}

SqlValue column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, column);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            return SqlBlob{std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))};
        }
        default:
            return SqlNull{};
    }
}

// The setting's stored value; nullopt when there is no row for it.
std::optional<SqlValue> read_setting(const std::filesystem::path& path, int busy_timeout_ms) {
    Db db = open_read_only(path, busy_timeout_ms);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), "SELECT value FROM config WHERE name = ? LIMIT 1", -1, &raw, nullptr);
    Statement statement{raw};
    if (rc != SQLITE_OK) fail(db.get(), rc);
    rc = sqlite3_bind_text(statement.get(), 1, kSettingName, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(db.get(), rc);
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(db.get(), rc);
    return column_value(statement.get(), 0);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with optional sign and surrounding white space; nullopt when the text is none.
std::optional<bool> decimal_text_is_nonzero(std::string_view raw) {
    const std::string text = trim_unicode_space(raw);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    bool nonzero = false;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

}  // namespace

std::optional<bool> integer_value_is_nonzero(const SqlValue& value) {
    struct Visitor {
        std::optional<bool> operator()(SqlNull) const { return std::nullopt; }
        std::optional<bool> operator()(std::int64_t integer) const { return integer != 0; }
        std::optional<bool> operator()(double real) const {
            if (std::isnan(real)) return std::nullopt;
            if (std::isinf(real)) throw std::overflow_error("cannot convert float infinity to integer");
            return std::trunc(real) != 0.0;
        }
        std::optional<bool> operator()(const std::string& text) const { return decimal_text_is_nonzero(text); }
        std::optional<bool> operator()(const SqlBlob& blob) const { return decimal_text_is_nonzero(blob.bytes); }
    };
    return std::visit(Visitor{}, value);
}

std::string sql_value_text(const SqlValue& value) {
    struct Visitor {
        std::string operator()(SqlNull) const { return "NULL"; }
        std::string operator()(std::int64_t integer) const { return fmt::format("{}", integer); }
        std::string operator()(double real) const { return fmt::format("{}", real); }
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(const SqlBlob& blob) const { return blob.bytes; }
    };
    return std::visit(Visitor{}, value);
}

std::filesystem::path assistant_settings_db_path() {
    return home_directory() / ".local/share/quivon/qel-ai-assistant/db/basic";
}

bool get_third_party_mcp_enabled() { return get_third_party_mcp_enabled(assistant_settings_db_path()); }

bool get_third_party_mcp_enabled(const std::filesystem::path& db_path) {
    const ThirdPartyMcpRead read = read_third_party_mcp_setting(db_path, kBusyTimeoutMs);
    if (read.busy) log::get("agent.db")->error("SQLite操作错误: {}", *read.busy);
    return read.enabled;
}

ThirdPartyMcpRead read_third_party_mcp_setting(const std::filesystem::path& db_path, int busy_timeout_ms) {
    const auto logger = log::get("agent.db");
    try {
        std::error_code ignored;
        if (!std::filesystem::exists(db_path, ignored)) {
            logger->warn("数据库文件不存在: {}", db_path.string());
            return {};
        }
        const std::optional<SqlValue> value = read_setting(db_path, busy_timeout_ms);
        if (!value) {
            logger->info("未找到ThirdPartyMcp配置记录");
            return {};
        }
        const std::optional<bool> nonzero = integer_value_is_nonzero(*value);
        if (!nonzero) {
            logger->warn("value字段值无法转换为整数: {}", sql_value_text(*value));
            return {};
        }
        return {*nonzero, std::nullopt};
    } catch (const SqliteError& error) {
        if (error.busy()) return {false, std::string(error.what())};
        if (error.operational()) {
            logger->error("SQLite操作错误: {}", error.what());
        } else {
            logger->error("读取第三方MCP服务配置时发生错误: {}", error.what());
        }
    } catch (const std::exception& error) {
        logger->error("读取第三方MCP服务配置时发生错误: {}", error.what());
    }
    return {};
}

}  // namespace qel
