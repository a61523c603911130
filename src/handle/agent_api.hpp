// What the HTTP service needs of an agent. AgentHandle is the real one; tests plug in others.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/function_format.hpp"
#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/log/log_text.hpp"
#include "platform/mcp/server_request.hpp"

namespace qel {

using ServerNames = std::variant<std::string, std::vector<std::string>>;

// Server names as the log lines show them: one name as given, a list as every list: ['a', 'b'].
inline std::string names_text(const ServerNames& names) {
    if (const auto* one = std::get_if<std::string>(&names)) return *one;
    return log::format_text_list(std::get<std::vector<std::string>>(names));
}

// What a tool call may ask for beyond the plain answer.
struct CallOptions {
    // The answer adds the result's "content" and "structuredContent" as the server sent them.
    bool full_result = false;
    // The server's requests for input during the call go to the assistant (input_required).
    bool accepts_input = false;
    // The assistant's answers to the requests of the round that `request_state` names.
    std::optional<json> input_responses;
    std::optional<std::string> request_state;
    // Set by the agent for the call it runs on the assistant's behalf: takes those requests.
    std::function<void(std::shared_ptr<mcp::ServerRequest>)> input_taker;

    bool plain() const { return !full_result && !accepts_input && !request_state; }
};

class AgentApi {
   public:
    virtual ~AgentApi() = default;

    // Each returns the JSON document the HTTP layer answers with, as a value: it is written once,
    // compact, and never as text in between. Any of them may throw an exception carrying the message.
    virtual awaitable<json> get_servers() = 0;
    virtual awaitable<json> query_server(ServerNames server_names) = 0;
    virtual awaitable<json> get_tools(std::string server_name) = 0;
    virtual awaitable<json> call_tool(std::string tool_name, json params) = 0;
    virtual awaitable<json> start_server(std::string server_name) = 0;
    virtual awaitable<json> stop_server(std::string server_name) = 0;
    virtual awaitable<json> sync_servers(std::vector<std::string> config_dirs) = 0;
    virtual std::vector<std::string> server_config_dir() = 0;

    // The same operations for a request that asks for more than the plain answer; an agent that
    // offers nothing more answers as without the options.
    virtual awaitable<json> query_server_in(ServerNames server_names, FunctionFormat) {
        return query_server(std::move(server_names));
    }
    virtual awaitable<json> get_tools_in(std::string server_name, FunctionFormat) {
        return get_tools(std::move(server_name));
    }
    virtual awaitable<json> call_tool_with(std::string tool_name, json params, CallOptions) {
        return call_tool(std::move(tool_name), std::move(params));
    }

    // The browser login of a remote server behind OAuth, and forgetting it: result records.
    virtual awaitable<json> authorize_server(std::string server_name);
    virtual awaitable<json> deauthorize_server(std::string server_name);
    virtual awaitable<void> cleanup() = 0;
};

inline awaitable<json> AgentApi::authorize_server(std::string server_name) {
    co_return json{{"success", false}, {"error", "This agent has no server " + server_name + " to authorize"}};
}
inline awaitable<json> AgentApi::deauthorize_server(std::string server_name) {
    co_return json{{"success", false}, {"error", "This agent has no server " + server_name + " to deauthorize"}};
}

}  // namespace qel
