// The connection worker: one long-lived task per MCP connection that opens the connection's
// transport and session and later closes them, so that a connection's resources are entered and
// released in one and the same task. Other tasks send it commands through a FIFO queue; each
// command carries its own reply slot, so that an answer reaches only the command it answers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/limits.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/async_queue.hpp"
#include "platform/async/task_group.hpp"
#include "platform/json.hpp"
#include "platform/async/completion.hpp"
#include "platform/mcp/modern/handshake.hpp"
#include "platform/mcp/session.hpp"

namespace qel {

// Open resources of one connection; closing closes them in the reverse order of opening. A
// failure while closing one does not keep the others from being closed; close() then fails with
// that failure (an ErrorGroup of them when several failed).
class CleanupStack {
   public:
    using Closer = std::function<awaitable<void>()>;
    void push(Closer closer) { closers_.push_back(std::move(closer)); }
    std::size_t size() const { return closers_.size(); }
    awaitable<void> close();

   private:
    std::vector<Closer> closers_;
};

// What the connect step yields: {"session": the session}.
struct ConnectResult {
    std::shared_ptr<mcp::ClientSession> session;
};

// A command's answer: nothing (the default), true (cleanup), a failure text, or a connection.
using TaskResult = std::variant<std::monostate, bool, std::string, ConnectResult>;

namespace commands {
inline constexpr const char* connect = "CONNECT";
inline constexpr const char* cleanup = "CLEANUP";
inline constexpr const char* stop = "STOP";
}  // namespace commands
namespace statuses {
inline constexpr const char* success = "SUCCESS";
inline constexpr const char* error = "ERROR";
}  // namespace statuses

// A connection to this local server entry failed: the next one asks it which era it speaks.
void forget_server_era(const json& server_info);

class TaskManager : public std::enable_shared_from_this<TaskManager> {
   public:
    struct Limits {
        // How long stop() waits for the worker before cancelling it.
        double stop_seconds = limits::worker_stop_seconds;
        // Opening the transport plus the handshake within one connect.
        std::chrono::steady_clock::duration connect = limits::connect;
    };

    TaskManager(asio::any_io_executor executor, std::string name);
    TaskManager(asio::any_io_executor executor, std::string name, Limits limits);
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Spawns the worker (in qel::background_tasks(), so that an interrupt of the service can cancel
    // it) unless one is running. The TaskManager must be owned by a shared_ptr: the worker keeps
    // it alive until it ends.
    awaitable<void> start();

    // Sends one command and waits for its answer, at most `timeout` seconds when given. Fails with
    // "Task manager is not running", "Timed out after {timeout} seconds" or the worker's failure
    // text. Honours cancellation of the caller (the command stays queued, and its answer, when it
    // comes, is dropped).
    awaitable<TaskResult> execute_command(std::string command, json data = json(),
                                          std::optional<double> timeout = std::nullopt);

    // Asks the worker to stop and waits for it, cancelling it after Limits::stop_seconds and then
    // waiting until its cleanup has run. Does nothing when no worker runs.
    awaitable<void> stop();

    bool is_running() const { return _is_running; }
    // Whether a worker was spawned and has not ended yet.
    bool has_live_worker() const { return _task && !_task->finished(); }
    // Cancels a live worker without waiting (its cleanup still runs); for an owner that goes away.
    void cancel_worker();

    const std::string name;

   private:
    static awaitable<void> _task_worker(std::shared_ptr<TaskManager> self);
    awaitable<TaskResult> _connect_in_task(json data);
    awaitable<TaskResult> _cleanup_in_task();
    awaitable<std::shared_ptr<mcp::Transport>> _open_transport(const std::string& server_name, const json& server_info);
    struct OpenSession {
        std::shared_ptr<mcp::Transport> transport;
        std::shared_ptr<mcp::ClientSession> session;
    };
    // Opens the transport and starts a session on it; both are closed by the worker's clean-up.
    awaitable<OpenSession> _open_session(const std::string& server_name, const json& server_info,
                                         std::chrono::steady_clock::time_point deadline);
    // The first exchange, in the era the server speaks.
    awaitable<mcp::Handshake> _handshake(const std::string& server_name, const json& server_info, const OpenSession& open,
                                         std::chrono::steady_clock::time_point deadline);

    asio::any_io_executor executor_;
    Limits limits_;
    std::shared_ptr<BackgroundTask> _task;
    // A status (statuses::) and the result or failure text.
    using Reply = Completion<std::pair<std::string, TaskResult>>;
    struct Command {
        std::string name;
        json data;
        std::shared_ptr<Reply> reply;  // none for STOP, which nobody awaits
    };
    void _answer(const Command& command, const char* status, TaskResult result);

    AsyncQueue<Command> _task_queue;
    std::optional<CleanupStack> _exit_stack;
    bool _is_running = false;
};

}  // namespace qel
