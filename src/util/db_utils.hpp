// Reads the assistant's "ThirdPartyMcp" setting: may servers of other makers run?
//
// The settings database belongs to the assistant application; it is opened read-only, and every
// failure counts as "not allowed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace qel {

// One stored value, by SQLite storage class.
struct SqlNull {};
struct SqlBlob {
    std::string bytes;
};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob>;

// Converts a stored value to an integer and tells whether it is not 0. Integers are used as they
// are, finite reals are truncated toward zero, text and blobs must hold a decimal integer of any
// length with an optional sign and white space around it. nullopt when the value cannot be
// converted (NULL, NaN, "true", "1.0"); throws std::overflow_error for an infinite real.
std::optional<bool> integer_value_is_nonzero(const SqlValue& value);

// The value as it appears in log lines.
std::string sql_value_text(const SqlValue& value);

// .local/share/quivon/qel-ai-assistant/db/basic under the user's home directory.
std::filesystem::path assistant_settings_db_path();

// Never fails: false on every error, after logging it. Waits up to 5 s for a lock another
// connection holds.
bool get_third_party_mcp_enabled();
bool get_third_party_mcp_enabled(const std::filesystem::path& db_path);

// One read of the setting that tells a database held by another connection apart from every other
// outcome: then `busy` holds the engine's message and `enabled` means nothing, since the setting is
// unknown rather than "not allowed". Waits at most `busy_timeout_ms` for the lock. Never fails;
// every other failure is logged as by get_third_party_mcp_enabled and counts as not allowed.
struct ThirdPartyMcpRead {
    bool enabled = false;
    std::optional<std::string> busy;
};
ThirdPartyMcpRead read_third_party_mcp_setting(const std::filesystem::path& db_path, int busy_timeout_ms = 0);

}  // namespace qel
