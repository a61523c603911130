// MCP server side: answers a client's JSON-RPC messages with a fixed set of tools.
//
// The counterpart of ClientSession for programs that offer tools themselves. It shares the
// client's message shapes (jsonrpc.hpp), the nesting bound on incoming JSON and, in
// serve_stdio, the line framing and the size bound on one message.
//
// Requests are answered one at a time, in order of arrival: the tools served this way do their
// work at once and within their own bounds. A notifications/cancelled therefore always names a
// request that has been answered already, and is ignored as the protocol allows.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace qel::mcp {

// Every protocol version a server built on this answers in; a client asking for another one is
// offered the newest (the first).
inline constexpr std::array<std::string_view, 4> server_protocol_versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                              "2024-11-05"};

// What a tool gives back: text for the model, optionally the same as structured data.
struct ToolOutcome {
    std::string text;
    json structured;  // null: no structuredContent
    bool is_error = false;
};

// Thrown by a tool for a failure the model should read (bad arguments, a refused path, a missing
// helper program): it becomes a result with isError true and the message as its text.
class ToolError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct ServerTool {
    // The tools/list record: name, title, description, inputSchema, annotations.
    json definition;
    std::function<ToolOutcome(const json& arguments)> run;
};

struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;  // empty: none
};

class ServerSession {
   public:
    ServerSession(ServerInfo info, std::vector<ServerTool> tools);

    // One incoming message (a line without its line end); the answer to send, if any.
    // Never throws for anything the client sends.
    std::optional<std::string> handle_message(std::string_view text);

    // The answer to a message that exceeded the size bound and was dropped.
    std::string oversized_message_reply(std::size_t max_message_bytes) const;

   private:
    std::optional<json> handle_one(const json& message);
    json dispatch(const std::string& method, const json& id, const json& params);
    json initialize(const json& id, const json& params);
    json call_tool(const json& id, const json& params);

    ServerInfo info_;
    std::vector<ServerTool> tools_;
    json tool_list_;
};

}  // namespace qel::mcp
