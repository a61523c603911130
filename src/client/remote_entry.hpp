// The members of a server entry that say how a remote server is reached: its URL, its transport
// ("type", also spelled "transport") and the request headers it needs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/mcp/remote_transport.hpp"

namespace qel {

// The value of a variable of the service's environment, std::nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// The name of the member that makes an entry remote: "url", or one of the names other MCP clients
// write for it, "serverUrl" and "httpUrl" (in that order of precedence); nullptr for a local entry.
const char* remote_url_key(const json& server_info);

// The remote part of an entry that has a "url" (under one of the names remote_url_key knows).
// Throws std::runtime_error with a message that names the offending member or variable, never a
// header's value.
mcp::RemoteOptions read_remote_entry(const json& server_info, const EnvironmentLookup& environment);

// A local entry may say "type": "stdio" (desktop hosts write it); anything else there is a mistake.
void check_local_entry_type(const json& server_info);

// `${VAR}` and `${env:VAR}` replaced from the environment; `$` elsewhere is kept as it is.
// Throws std::runtime_error naming an unset variable (and `header`, the value's header name).
std::string expand_variables(const std::string& value, const std::string& header, const EnvironmentLookup& environment);

// The names for log lines: "['A', 'B']".
std::string header_names(const mcp::HeaderList& headers);

}  // namespace qel
