// Reading what a modern server (MCP 2026-07-28) answers: the kind of a result, the result of
// server/discover, and the freshness hint of a cacheable result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace qel::mcp::modern {

enum class ResultKind {
    complete,        // "complete", or no resultType at all (servers of earlier revisions)
    input_required,  // the server asks the client for input before it completes the request
    unknown,         // a kind this client does not know, which it must treat as invalid
};
ResultKind result_kind(const json& result);

// The error a request fails with when its result is of a kind we cannot use.
std::string unusable_result_message(const json& result);

struct DiscoverResult {
    std::vector<std::string> supported_versions;
    json capabilities = json::object();
    json server_info;  // _meta["io.modelcontextprotocol/serverInfo"], null when absent; for display only
    std::string instructions;
};
// std::nullopt when `result` is not a discover result (no list of version strings): a legacy
// server that answers any request with an empty result must not pass for a modern one.
std::optional<DiscoverResult> parse_discover_result(const json& result);

// The result's "ttlMs": how long its content may be taken as fresh. A hint, never a schedule.
std::optional<std::uint64_t> ttl_ms(const json& result);

}  // namespace qel::mcp::modern
