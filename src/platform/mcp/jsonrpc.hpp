// JSON-RPC 2.0 message shapes, as far as an MCP client needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace qel::mcp::jsonrpc {

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;

enum class Kind {
    request,       // has "method" and "id": the server asks us something
    notification,  // has "method", no "id"
    response,      // has "result" or "error" and an id we can match
    error_without_id,
    invalid,
};

Kind classify(const json& message);

// The id of a response as our own integer ids: numbers and strings that spell the same integer
// ("1" and 1) match; anything else does not.
std::optional<std::int64_t> response_id(const json& message);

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
