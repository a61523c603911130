// One connection to an MCP server: the worker that owns its resources (TaskManager) and the
// client handle the agents keep in their client table (MCPClient).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/limits.hpp"
#include "client/task_manager.hpp"
#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/mcp/session.hpp"

namespace qel {

class MCPClient {
   public:
    struct Limits {
        // The worker's answer to "CLEANUP".
        double cleanup_seconds = limits::cleanup_seconds;
        // The worker's own limits; `worker.connect` also bounds the first tools list, counted
        // from the start of the connect.
        TaskManager::Limits worker;
    };

    MCPClient();
    // For tests that cannot wait for the real time limits.
    explicit MCPClient(Limits limits);
    ~MCPClient();
    MCPClient(const MCPClient&) = delete;
    MCPClient& operator=(const MCPClient&) = delete;

    // Starts a worker, has it open the transport and session (handshake included) and lists the
    // server's tools (first page). Failures pass on unchanged; the worker then stays alive until cleanup().
    awaitable<void> connect_to_server(std::string name, json server_info);

    // Closes the connection through the worker and stops it. Never fails (cancellation still passes on).
    awaitable<void> cleanup();

    // Whether the server announced (notifications/tools/list_changed) that its tools changed since
    // `tools` was listed.
    bool tools_outdated() const { return *tools_changed_; }
    // Lists the tools again when they are outdated, within the connect limit; counts a new
    // generation. A failure passes on and leaves them outdated, so the next use tries again.
    awaitable<void> refresh_tools();
    // Changes whenever `tools` is listed again.
    std::uint64_t tools_generation() const { return tools_generation_; }

    // The worker, once connect_to_server has made one (for inspection; owned by this client).
    const TaskManager* task_manager() const { return _task_manager.get(); }

    std::shared_ptr<mcp::ClientSession> session;
    std::string name;
    std::vector<json> tools;

   private:
    awaitable<void> connect(std::string name, json server_info);

    awaitable<std::vector<json>> list_tools_within(std::chrono::steady_clock::duration limit, const char* doing);

    Limits limits_;
    // Set by the session's notification handler, which may outlive this client.
    std::shared_ptr<bool> tools_changed_ = std::make_shared<bool>(false);
    std::uint64_t tools_generation_ = 0;
    // Shared with its own worker task, which keeps it alive until the worker has ended.
    std::shared_ptr<TaskManager> _task_manager;
};

}  // namespace qel
