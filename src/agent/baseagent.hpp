// The tools of connected servers as function descriptions, the shape in which a language-model
// client declares callable functions. Each tool is named "{server}.{tool}" so that a call can
// find its server again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/function_format.hpp"
#include "client/host.hpp"
#include "platform/json.hpp"

namespace qel {

// One tool record (as the MCP tools list delivers it) of the named server, converted. Throws when
// the input schema is not an object, or (unless the schema is kept whole) when its "properties",
// or one property's schema, is not one.
json function_description(const std::string& server_name, const json& tool, FunctionFormat format = {});

class BaseAgent : public MCPHost {
   public:
    // Function descriptions of every tool of the named servers' clients, in order; names without
    // a client yield nothing. Never contacts a server.
    std::vector<json> query_function_list(const std::vector<std::string>& names, FunctionFormat format = {}) const;

   protected:
    // The function descriptions of one server's client (empty without a client), converted once
    // per client and tool list: the assistant asks for the same descriptions over and over, and
    // converting every tool of every server again dominated a query. Valid until the next call.
    const std::vector<json>& function_list_of(const std::string& server_name, FunctionFormat format = {}) const;

   private:
    struct ConvertedTools {
        std::weak_ptr<const MCPClient> client;  // a replaced or cleaned-up client never matches
        const json* tools = nullptr;            // the client's tool list as converted
        std::size_t tool_count = 0;
        std::uint64_t tools_generation = 0;
        std::vector<json> functions;
    };
    // One conversion per format.
    using Conversions = std::array<std::optional<ConvertedTools>, 4>;
    mutable std::map<std::string, Conversions, std::less<>> converted_;
};

}  // namespace qel
