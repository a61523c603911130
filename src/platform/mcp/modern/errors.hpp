// The JSON-RPC errors by which a modern server (MCP 2026-07-28) tells a client to correct its
// request, and which therefore also show that the server speaks the modern revision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace qel::mcp::modern {

enum class ErrorKind {
    // -32022 with a non-empty `data.supported` list of strings: retry with one of them.
    unsupported_version,
    // -32020: the headers do not match the body; list the tools again (their x-mcp-header
    // annotations may have changed) and retry once.
    header_mismatch,
    // -32021: the request needs a client capability we did not declare.
    missing_client_capability,
    // Anything else, -32022 without a usable `supported` list included (legacy servers answer
    // unknown requests with implementation-defined errors).
    other,
};

struct ModernError {
    ErrorKind kind = ErrorKind::other;
    std::vector<std::string> supported;  // unsupported_version only, in the server's order
    std::string message;
};

// `error` is the "error" member of a JSON-RPC error response.
ModernError classify_error(const json& error);

// A server that answers with one of the MCP specification's own errors speaks the modern
// revision, whatever else it got wrong (MCP 2026-07-28 versioning, "Backward Compatibility").
inline bool recognised(const ModernError& error) { return error.kind != ErrorKind::other; }

// The "error" member of an HTTP response body holding one JSON-RPC error response, parsed with
// the linear parser (the body comes from the server); std::nullopt for anything else.
std::optional<json> error_of_body(std::string_view body);

// The first of `ours` (our preference order) that the server lists as supported.
std::optional<std::string> mutual_version(const std::vector<std::string>& supported,
                                          const std::vector<std::string>& ours);

}  // namespace qel::mcp::modern
