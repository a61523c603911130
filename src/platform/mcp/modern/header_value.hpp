// Values that MCP 2026-07-28 mirrors from a request's body into HTTP headers (Mcp-Name,
// Mcp-Param-*), in the form the header can carry.
#pragma once

#include <string>
#include <string_view>

namespace qel::mcp::modern {

// The MCP 2026-07-28 Streamable HTTP "Value Encoding": a value of visible ASCII and inner spaces
// travels as it is; anything else (a control character, a tab, a byte beyond ASCII, a space at
// either end, which header parsing would strip), an empty value, or a plain value that looks
// like the sentinel itself becomes "=?base64?" + Base64 (standard alphabet, padded) of its
// UTF-8 bytes + "?=", so that a server decodes every value unambiguously.
std::string encode_header_value(std::string_view value);

// Standard Base64 (RFC 4648 section 4, with padding).
std::string base64(std::string_view bytes);

}  // namespace qel::mcp::modern
