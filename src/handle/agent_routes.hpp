// The routes of the HTTP API that run an agent operation, as one table: what each reads from the
// request body, the lines it logs and the operation it runs.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include <spdlog/logger.h>

#include "handle/agent_api.hpp"
#include "platform/http/json_body.hpp"

namespace qel {

// One request's operation, read from its body.
struct AgentCall {
    std::string agent_name;
    std::function<awaitable<json>(AgentApi&)> work;
};

struct AgentRoute {
    const char* path;
    // Reads the fields the route needs and logs its arrival line; nullopt when a field is missing
    // or of another type, and then `body` holds the rejection.
    std::optional<AgentCall> (*read)(http::JsonBody& body, spdlog::logger& log);
    const char* lookup_failure_line;  // the warning's prefix when no agent has the name
    const char* work_failure_line;    // the error's prefix when the operation fails
    bool logs_result = false;         // the answer is logged at debug level as the tool call's result
};

// Every agent route, each answered with POST.
std::span<const AgentRoute> agent_routes();

// The id of the calling thread, as the route log lines show it.
long current_thread_id();

}  // namespace qel
