// One connection to an MCP server: the worker that owns its resources (TaskManager) and the
// client handle the agents keep in their client table (MCPClient).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/mcp/session.hpp"

namespace qel {

class TaskManager;

class MCPClient {
   public:
    MCPClient();
    ~MCPClient();
    MCPClient(const MCPClient&) = delete;
    MCPClient& operator=(const MCPClient&) = delete;

    // Starts a worker, has it open the transport and session (handshake included) and lists the
    // server's tools (first page). Failures pass on unchanged; the worker then stays alive until cleanup().
    awaitable<void> connect_to_server(std::string name, json server_info);

    // Closes the connection through the worker and stops it. Never fails (cancellation still passes on).
    awaitable<void> cleanup();

    std::shared_ptr<mcp::ClientSession> session;
    std::string name;
    std::vector<json> tools;

   private:
    std::unique_ptr<TaskManager> _task_manager;
};

}  // namespace qel
