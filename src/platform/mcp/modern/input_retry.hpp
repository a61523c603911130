// The retry of a request that a modern server (MCP 2026-07-28) answered with an input_required
// result: the same request again, under a new JSON-RPC id, carrying the client's answers and the
// server's own state.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace qel::mcp::modern {

struct InputRetry {
    // The client's results by the keys of the server's inputRequests; left out of the request when
    // empty (a round that carried only requestState).
    json input_responses = json::object();
    // The server's requestState, exactly as it was given; absent when the server gave none.
    std::optional<std::string> request_state;
};

// The params of tools/call: name and arguments first, then what a retry carries.
json tool_call_params(const std::string& name, const json& arguments, const std::optional<InputRetry>& retry);

}  // namespace qel::mcp::modern
