// Tool parameters that a server asks to see in HTTP headers: a property of the tool's
// inputSchema annotated with "x-mcp-header": "Region" is mirrored as `Mcp-Param-Region`
// (MCP 2026-07-28 Streamable HTTP, "Custom Headers from Tool Parameters").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/mcp/modern/request_shape.hpp"

namespace qel::mcp::modern {

struct ParamHeader {
    std::vector<std::string> path;  // the chain of `properties` keys from the schema's root
    std::string name;               // as the annotation spells it, without the prefix
};

// Every annotation of a tool's inputSchema, or the first one that breaks the rules: a non-empty
// RFC 9110 token, unique without regard to case, on a property typed "string", "integer" or
// "boolean" (never "number"), reached from the root through `properties` alone (never under
// items, additionalProperties, a composition, a condition or $defs). A tool with a broken
// annotation is not usable over HTTP at all.
struct ParamHeaderScan {
    std::vector<ParamHeader> headers;
    std::optional<std::string> fault;  // why the tool is rejected
};
ParamHeaderScan scan_param_headers(const json& input_schema);

// The Mcp-Param-* headers of one tools/call: a value that is absent or null is left out, and so
// is one that no header can carry as the MCP specification converts it (an object, an array, an
// integer beyond JavaScript's safe range); booleans become "true"/"false", integers decimal.
std::vector<HttpHeader> param_headers(const std::vector<ParamHeader>& declared, const json& arguments);

// A listing without the tools whose annotations are broken; what was left out and why, for a
// warning naming each.
struct RejectedTool {
    std::string name;
    std::string reason;
};
struct ToolsWithUsableHeaders {
    std::vector<json> tools;
    std::vector<RejectedTool> rejected;
};
ToolsWithUsableHeaders drop_tools_with_broken_headers(std::vector<json> tools);

}  // namespace qel::mcp::modern
