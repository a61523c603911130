// One connection to an MCP server: the worker that owns its resources (TaskManager) and the
// client handle the agents keep in their client table (MCPClient).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/input_takers.hpp"
#include "client/limits.hpp"
#include "client/task_manager.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"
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

    // Closes the connection through the worker and stops it, once no tool call runs on the client
    // any more. Never fails (cancellation still passes on, after the close).
    awaitable<void> cleanup();

    // A tool call counted as running on its client while this lives. Taken under the server's
    // lock, so that a cleanup or replacement made under the same lock waits for it.
    class RunningCall {
       public:
        explicit RunningCall(std::shared_ptr<MCPClient> client);
        RunningCall(RunningCall&& other) noexcept = default;
        RunningCall& operator=(RunningCall&&) = delete;
        ~RunningCall();
        MCPClient& client() const { return *client_; }
        const std::shared_ptr<MCPClient>& shared() const { return client_; }

       private:
        std::shared_ptr<MCPClient> client_;
    };

    // What one tool call on this client came to.
    struct CallAttempt {
        std::optional<json> result;  // the tools/call result object
        std::exception_ptr failure;  // the call's own failure (a cancellation included)
        // With a ping ahead: the ping showed the connection gone before the call was answered,
        // and the call was cancelled if it had been sent; nothing else is set.
        std::exception_ptr gone;
        // With a ping ahead: the ping's answer or the call's result proved the connection alive.
        bool alive = false;
    };
    // Calls the tool on the session. With `ping_first`, a ping is sent just ahead of the call and
    // its answer is not awaited before the call is sent: a result proves the connection alive; a
    // ping that fails (the connection ended, no answer within the ping limit) before the call is
    // answered makes it `gone`. When the call fails otherwise, the ping decides: the call's
    // failure passes on unless the ping failed too. Honours cancellation (the server is told).
    // `retry` answers a modern server's input_required result of the call before.
    awaitable<CallAttempt> call_tool(const std::string& tool, const json& arguments, bool ping_first,
                                     std::optional<mcp::modern::InputRetry> retry = std::nullopt);
    // Whether the server announced (notifications/tools/list_changed) that its tools changed since
    // `tools` was listed, or the listing's time to live (a modern server's "ttlMs") has passed.
    bool tools_outdated() const;
    // Lists the tools again when they are outdated, within the connect limit; counts a new
    // generation. A failure passes on and leaves them outdated, so the next use tries again.
    awaitable<void> refresh_tools();
    // Changes whenever `tools` is listed again.
    std::uint64_t tools_generation() const { return tools_generation_; }

    // The worker, once connect_to_server has made one (for inspection; owned by this client).
    const TaskManager* task_manager() const { return _task_manager.get(); }

    // The calls on this client that take the server's requests for input (shared with the
    // session's handler, which may outlive the client).
    std::shared_ptr<InputTakers> input_takers = std::make_shared<InputTakers>();

    std::shared_ptr<mcp::ClientSession> session;
    std::string name;
    std::vector<json> tools;

   private:
    awaitable<void> connect(std::string name, json server_info);

    awaitable<std::vector<json>> list_tools_within(std::chrono::steady_clock::duration limit, const char* doing);
    // Takes a new listing: the tools of a modern server over HTTP whose header annotations are
    // broken are left out.
    void take_listing(std::vector<json> listed);
    // The Mcp-Param-* headers that a call of `tool` with `arguments` carries (modern servers).
    std::vector<std::pair<std::string, std::string>> param_headers_of(const std::string& tool,
                                                                      const json& arguments) const;
    // One call of the tool; a modern server that finds the headers out of date (-32020) has its
    // tools listed again and the call retried once.
    awaitable<json> call_once(std::shared_ptr<mcp::ClientSession> open, std::string tool, json arguments,
                              std::optional<mcp::modern::InputRetry> retry);
    // Returns once no RunningCall is left; honours cancellation.
    awaitable<void> calls_ended();

    Limits limits_;
    std::size_t calls_running_ = 0;
    std::shared_ptr<AsyncEvent> calls_ended_;
    // Set by the session's notification handler, which may outlive this client.
    std::shared_ptr<bool> tools_changed_ = std::make_shared<bool>(false);
    std::uint64_t tools_generation_ = 0;
    // Until when the listing counts as fresh by its time to live, when the server gave one.
    std::optional<std::chrono::steady_clock::time_point> tools_fresh_until_;
    // Shared with its own worker task, which keeps it alive until the worker has ended.
    std::shared_ptr<TaskManager> _task_manager;
};

}  // namespace qel
