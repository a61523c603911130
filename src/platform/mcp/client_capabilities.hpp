// What this client declares to servers: in the initialize request, and in the `_meta` of every
// request to a server of MCP 2026-07-28 or later.
#pragma once

#include "platform/json.hpp"

namespace qel::mcp {

// Whether a server's request is answered is decided per tool call: what we offer is what an
// assistant that takes part can answer. Form answers get the defaults of the requested schema
// filled in (applyDefaults); a URL is handed to the assistant, never opened here.
inline json client_capabilities() {
    return json{{"elicitation", {{"form", {{"applyDefaults", true}}}, {"url", json::object()}}},
                {"sampling", json::object()},
                {"roots", json::object()}};
}

}  // namespace qel::mcp
