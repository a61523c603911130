// What a modern request carries besides its own parameters: the per-request `_meta` envelope
// and, over Streamable HTTP, the headers that mirror the body (MCP 2026-07-28).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace qel::mcp::modern {

struct ClientIdentity {
    std::string_view name;
    std::string_view version;
};

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// `params` (an object, or null for none) with the envelope members set in its `_meta`; members
// of a `_meta` the caller gave (a progress token) stay.
json with_request_meta(json params, std::string_view version, const json& capabilities, const ClientIdentity& client);

// The body member that Mcp-Name mirrors for `method` ("name" for tools/call and prompts/get,
// "uri" for resources/read), or std::nullopt when the method carries no Mcp-Name.
std::optional<std::string_view> name_member(std::string_view method);
// That member's value in `params` when it is a string.
std::optional<std::string> name_for_header(std::string_view method, const json& params);

// MCP-Protocol-Version and Mcp-Method for every POST, and Mcp-Name (encoded) when `name` is
// given; the caller gives it for the methods name_member() knows.
std::vector<HttpHeader> request_headers(std::string_view version, std::string_view method,
                                        const std::optional<std::string>& name);

}  // namespace qel::mcp::modern
