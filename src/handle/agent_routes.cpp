#include "handle/agent_routes.hpp"

#include <unistd.h>

#include <array>

#include "platform/http/message.hpp"
#include "platform/log/log_text.hpp"

namespace qel {

// Asked once per thread: every request's log line names it, and a thread keeps its id.
long current_thread_id() {
    thread_local const long id = static_cast<long>(::gettid());
    return id;
}

namespace {

std::optional<AgentCall> list_servers(http::JsonBody& body, spdlog::logger& log) {
    auto agent_name = body.text("agent_name");
    if (!body.valid()) return std::nullopt;
    log.info("Getting servers for agent: {} (Thread ID: {})", *agent_name, current_thread_id());
    return AgentCall{std::move(*agent_name), [](AgentApi& agent) { return agent.get_servers(); }};
}

// "schema": "full" and "names": "safe"; a request without them gets the plain descriptions.
std::optional<FunctionFormat> function_format(http::JsonBody& body) {
    const FunctionFormat format{body.choice("schema", "full"), body.choice("names", "safe")};
    if (format == FunctionFormat{}) return std::nullopt;
    return format;
}

std::optional<AgentCall> query_server(http::JsonBody& body, spdlog::logger& log) {
    auto agent_name = body.text("agent_name");
    auto server_names = body.text_or_texts("server_names");
    const auto format = function_format(body);
    if (!body.valid()) return std::nullopt;
    log.info("Querying servers for agent: {}, servers: {} (Thread ID: {})", *agent_name,
             log::cut(names_text(*server_names)), current_thread_id());
    return AgentCall{std::move(*agent_name), [names = std::move(*server_names), format](AgentApi& agent) {
                         return format ? agent.query_server_in(names, *format) : agent.query_server(names);
                     }};
}

// The routes that name one server: the arrival line names it, then the agent.
using ServerOperation = awaitable<json> (AgentApi::*)(std::string);
// Shared by the routes whose operation takes one server name. The arrival format is filled with
// the server first and the agent second, so a new format string must keep that order.
std::optional<AgentCall> read_server_call(http::JsonBody& body, spdlog::logger& log,
                                          fmt::format_string<std::string&, std::string&, long> arrival,
                                          ServerOperation operation) {
    auto agent_name = body.text("agent_name");
    auto server_name = body.text("server_name");
    if (!body.valid()) return std::nullopt;
    log.info(arrival, *server_name, *agent_name, current_thread_id());
    return AgentCall{std::move(*agent_name), [operation, name = std::move(*server_name)](AgentApi& agent) {
                         // A call through a pointer to a virtual member still dispatches on the
                         // object, so &AgentApi::get_tools runs the override of the agent passed
                         // in.
                         return (agent.*operation)(name);
                     }};
}

std::optional<AgentCall> list_tools(http::JsonBody& body, spdlog::logger& log) {
    auto agent_name = body.text("agent_name");
    auto server_name = body.text("server_name");
    const auto format = function_format(body);
    if (!body.valid()) return std::nullopt;
    log.info("Listing tools for server: {}, agent {} (Thread ID: {})", *server_name, *agent_name, current_thread_id());
    return AgentCall{std::move(*agent_name), [name = std::move(*server_name), format](AgentApi& agent) {
                         return format ? agent.get_tools_in(name, *format) : agent.get_tools(name);
                     }};
}

std::optional<AgentCall> call_tool(http::JsonBody& body, spdlog::logger& log) {
    auto agent_name = body.text("agent_name");
    auto tool_name = body.text("tool_name");
    auto params = body.object("params");
    CallOptions options;
    options.full_result = body.flag("full_result");
    options.accepts_input = body.flag("accepts_input");
    options.input_responses = body.optional_object("input_responses");
    options.request_state = body.optional_text("request_state");
    // A round answers the requests of the round before, named by its request_state.
    if (options.request_state && !options.input_responses)
        body.refuse("input_responses", "Field required with request_state", "missing");
    if (options.input_responses && !options.request_state)
        body.refuse("request_state", "Field required with input_responses", "missing");
    if ((options.input_responses || options.request_state) && !options.accepts_input)
        body.refuse("accepts_input", "Input should be true with request_state", "literal_error");
    if (!body.valid()) return std::nullopt;
    log.info("Calling tool: {} with params: {}, agent {} (Thread ID: {})", *tool_name,
             log::cut(http::dump_compact(*params)), *agent_name, current_thread_id());
    return AgentCall{std::move(*agent_name),
                     [name = std::move(*tool_name), arguments = std::move(*params), options](AgentApi& agent) {
                         return options.plain() ? agent.call_tool(name, arguments)
                                                : agent.call_tool_with(name, arguments, options);
                     }};
}

std::optional<AgentCall> start_server(http::JsonBody& body, spdlog::logger& log) {
    return read_server_call(body, log, "Starting server: {} for agent: {} (Thread ID: {})", &AgentApi::start_server);
}

std::optional<AgentCall> stop_server(http::JsonBody& body, spdlog::logger& log) {
    return read_server_call(body, log, "Stopping server: {} for agent: {} (Thread ID: {})", &AgentApi::stop_server);
}

std::optional<AgentCall> sync_servers(http::JsonBody& body, spdlog::logger& log) {
    auto agent_name = body.text("agent_name");
    if (!body.valid()) return std::nullopt;
    log.info("Syncing servers for agent: {}, (Thread ID: {})", *agent_name, current_thread_id());
    // The directories are asked of the agent when the work runs, not when the request is read.
    return AgentCall{std::move(*agent_name),
                     [](AgentApi& agent) { return agent.sync_servers(agent.server_config_dir()); }};
}

std::optional<AgentCall> authorize_server(http::JsonBody& body, spdlog::logger& log) {
    return read_server_call(body, log, "Authorizing server: {} for agent: {} (Thread ID: {})",
                            &AgentApi::authorize_server);
}

std::optional<AgentCall> deauthorize_server(http::JsonBody& body, spdlog::logger& log) {
    return read_server_call(body, log, "Deauthorizing server: {} for agent: {} (Thread ID: {})",
                            &AgentApi::deauthorize_server);
}

// The failure prefixes differ from route to route (and between the two failures of one route):
// they are what the log has always said.
const std::array<AgentRoute, 9> routes{{
    {"/list_servers", list_servers, "Error getting servers: ", "Error getting servers: "},
    {"/query_server", query_server, "Error querying servers: ", "Error querying servers: "},
    {"/list_tools", list_tools, "Error list tools: ", "Error listing tools: "},
    {"/call_tool", call_tool, "Error call tool: ", "Error calling tool: ", true},
    {"/start_server", start_server, "Error starting server: ", "Error starting server: "},
    {"/stop_server", stop_server, "Error Stopping server: ", "Error stopping server: "},
    {"/sync_servers", sync_servers, "Error syncing servers: ", "Error syncing servers: "},
    {"/authorize_server", authorize_server, "Error authorizing server: ", "Error authorizing server: "},
    {"/deauthorize_server", deauthorize_server, "Error deauthorizing server: ", "Error deauthorizing server: "},
}};

}  // namespace

// The span refers to the namespace-scope table, so callers may keep it.
std::span<const AgentRoute> agent_routes() { return routes; }

}  // namespace qel
