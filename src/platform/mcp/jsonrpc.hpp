// JSON-RPC 2.0 message shapes, as far as an MCP client needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace qel::mcp::jsonrpc {

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;

// The id of a response as our own integer ids. JSON-RPC ids match only when equal in type and
// value: a string ("1") never matches our number 1, and neither does a number written with a
// fraction or an exponent (1.0, 1e0), which is not an integer.
std::optional<std::int64_t> response_id(const json& message);

// Whether two ids are the same id: both integers of equal value, or both equal strings.
bool same_id(const json& a, const json& b);

// `text` with what strict JSON parsing refuses but the SDKs send replaced by U+FFFD: escapes of
// lone UTF-16 surrogates ("\ud83d" from a string cut inside an emoji) and bytes that are not
// UTF-8. std::nullopt when there is nothing to repair.
std::optional<std::string> repair_text(std::string_view text);

// The integer "id" member of the top-level object of a line that may not parse (found by
// scanning: strings and brackets are followed, values are not checked), so that a reply we cannot
// read still fails the request it answers instead of leaving it waiting.
std::optional<std::int64_t> scan_top_level_id(std::string_view text);

json make_request(std::int64_t id, const std::string& method, const json& params);
json make_notification(const std::string& method, const json& params);
json make_result(const json& id, const json& result);
json make_error(const json& id, int code, const std::string& message);

// One message as the wire carries it: compact, invalid UTF-8 replaced (tool output may hold any
// bytes a file had).
std::string encode(const json& message);

// The "message" of an error response's "error" object, or a stand-in when it has none.
std::string error_message(const json& message);

// A message for logs: compact, invalid UTF-8 replaced, cut after `limit` characters.
std::string preview(const std::string& text, std::size_t limit = 200);

}  // namespace qel::mcp::jsonrpc
