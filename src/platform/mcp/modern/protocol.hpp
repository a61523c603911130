// Names of MCP 2026-07-28, the first revision without an initialize handshake: every request
// carries its protocol version, the client's capabilities and identity in `_meta`, and on HTTP
// the same facts again in headers.
#pragma once

#include <string_view>

namespace qel::mcp::modern {

// The modern revision this client speaks. Revisions are dates, so a later one compares greater.
inline constexpr std::string_view protocol_version = "2026-07-28";
inline constexpr bool is_modern_version(std::string_view version) { return version >= protocol_version; }

// Reserved `_meta` keys (MCP 2026-07-28, basic/index "_meta").
inline constexpr std::string_view meta_protocol_version = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view meta_client_capabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view meta_client_info = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view meta_server_info = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view meta_subscription_id = "io.modelcontextprotocol/subscriptionId";

// Streamable HTTP request headers (MCP 2026-07-28, "Request Metadata"). Header names compare
// without regard to case; these are the spellings of the MCP specification's examples.
inline constexpr std::string_view header_protocol_version = "MCP-Protocol-Version";
inline constexpr std::string_view header_method = "Mcp-Method";
inline constexpr std::string_view header_name = "Mcp-Name";
inline constexpr std::string_view header_param_prefix = "Mcp-Param-";

// Error codes from the sub-range the MCP specification reserves for itself (-32020 to -32099).
inline constexpr int header_mismatch = -32020;
inline constexpr int missing_required_client_capability = -32021;
inline constexpr int unsupported_protocol_version = -32022;

inline constexpr std::string_view method_discover = "server/discover";
inline constexpr std::string_view method_listen = "subscriptions/listen";
inline constexpr std::string_view notification_acknowledged = "notifications/subscriptions/acknowledged";
inline constexpr std::string_view notification_tools_list_changed = "notifications/tools/list_changed";

}  // namespace qel::mcp::modern
