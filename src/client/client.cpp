#include "client/client.hpp"

#include <fmt/format.h>

#include "client/connect_diagnosis.hpp"
#include "client/remote_entry.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/logging.hpp"
#include "platform/log/log_text.hpp"
#include "platform/mcp/remote_transport.hpp"
#include "util/error_utils.hpp"

namespace qel {
namespace {

std::string tool_names_text(const std::vector<json>& tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const auto& tool : tools) names.push_back(tool["name"].get<std::string>());
    return log::format_text_list(names);
}

}  // namespace

MCPClient::MCPClient() : MCPClient(Limits{}) {}

MCPClient::MCPClient(Limits limits) : limits_(limits) {}

MCPClient::~MCPClient() {
    // Dropped without cleanup(): the worker must not keep a server running for nobody. Cancelled,
    // it still closes the connection (in the background task group).
    if (_task_manager && _task_manager->has_live_worker()) {
        log::get("client")->warn("Client for {} dropped without cleanup, cancelling its worker", name);
        _task_manager->cancel_worker();
    }
}

awaitable<void> MCPClient::connect_to_server(std::string server_name, json server_info) {
    std::optional<std::string> url;
    if (const char* key = remote_url_key(server_info); key && server_info[key].is_string())
        url = server_info[key].get<std::string>();
    std::exception_ptr failure;
    try {
        co_await connect(std::move(server_name), std::move(server_info));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The server may have changed its transport: choose again on the next connect.
        if (url) mcp::forget_remote_kind(*url);
        std::rethrow_exception(failure);
    }
}

awaitable<void> MCPClient::connect(std::string server_name, json server_info) {
    name = std::move(server_name);
    auto executor = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    _task_manager = std::make_shared<TaskManager>(executor, name, limits_.worker);
    co_await _task_manager->start();

    json data = json::object();
    data["name"] = name;
    data["server_info"] = std::move(server_info);
    auto answer = co_await _task_manager->execute_command(commands::connect, std::move(data));
    session = std::get<ConnectResult>(answer).session;
    // A change announced before the list below is answered is in that list already; one announced
    // later makes the next use list again.
    session->on_notification([changed = std::weak_ptr<bool>(tools_changed_), name = name](const std::string& method,
                                                                                           const json&) {
        if (method != "notifications/tools/list_changed") return false;
        if (const auto flag = changed.lock()) {
            *flag = true;
            log::get("client")->debug("Tools of server {} changed; they are listed again when next needed", name);
        }
        return true;
    });

    const auto remaining = std::max(started + limits_.worker.connect - std::chrono::steady_clock::now(),
                                    std::chrono::steady_clock::duration::zero());
    *tools_changed_ = false;
    tools = co_await list_tools_within(remaining, "connecting to");
    ++tools_generation_;
    log::get("client")->info("Connected to server: {}, available tools: {}", name, log::cut(tool_names_text(tools)));
}

awaitable<std::vector<json>> MCPClient::list_tools_within(std::chrono::steady_clock::duration limit, const char* doing) {
    try {
        co_return co_await with_timeout(session->list_tools(), limit);
    } catch (const TimeoutError&) {
        throw std::runtime_error(fmt::format("Timed out after {} seconds while {} {}: {}",
                                             log::format_seconds(std::chrono::duration<double>(limits_.worker.connect).count()),
                                             doing, name, no_answer_reason(*session, "tools/list")));
    }
}

awaitable<void> MCPClient::refresh_tools() {
    if (!*tools_changed_) co_return;
    if (!session) throw std::runtime_error(fmt::format("server {} has no open session", name));
    // Cleared first: a change announced while this list is on its way is listed again next time.
    *tools_changed_ = false;
    std::exception_ptr failure;
    try {
        tools = co_await list_tools_within(limits_.worker.connect, "listing the tools of");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        *tools_changed_ = true;
        std::rethrow_exception(failure);
    }
    ++tools_generation_;
    log::get("client")->info("Listed the tools of server {} again: {}", name, log::cut(tool_names_text(tools)));
}

awaitable<void> MCPClient::cleanup() {
    auto log = log::get("client");
    if (!_task_manager || !_task_manager->is_running()) {
        log->warn("task manager is not running and can not cleanup: {}", name);
        co_return;
    }
    log->info("Try to cleanup client: {}", name);
    std::exception_ptr failure;
    try {
        co_await _task_manager->execute_command(commands::cleanup, json(), limits_.cleanup_seconds);
    } catch (...) {
        failure = std::current_exception();
    }
    bool cancelled = false;
    if (failure) {
        auto state = co_await asio::this_coro::cancellation_state;
        cancelled = state.cancelled() != asio::cancellation_type::none;
        if (!cancelled) log->error("Error during cleanup: {}", error_message(failure));
    }
    // The worker is stopped however the cleanup went, also for a cancelled caller.
    co_await asio::this_coro::reset_cancellation_state();
    co_await _task_manager->stop();
    session.reset();
    tools.clear();
    if (cancelled) std::rethrow_exception(failure);
}

}  // namespace qel
