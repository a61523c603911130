#include "client/client.hpp"

#include <algorithm>

#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "client/connect_diagnosis.hpp"
#include "client/remote_entry.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/logging.hpp"
#include "platform/log/log_text.hpp"
#include "platform/mcp/modern/errors.hpp"
#include "platform/mcp/modern/param_headers.hpp"
#include "platform/mcp/modern/protocol.hpp"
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
    session->on_request([takers = std::weak_ptr<InputTakers>(input_takers), name = name](
                            std::shared_ptr<mcp::ServerRequest> request) {
        const auto alive = takers.lock();
        const std::size_t calls = alive ? alive->size() : 0;
        if (alive && alive->route(request)) return;
        // (Dropped here, it is refused.)
        if (calls > 1)
            log::get("client")->info("Server {} asks for input ({}) while {} calls taking input run on it; it is refused",
                                     name, request->method(), calls);
    });

    const auto remaining = std::max(started + limits_.worker.connect - std::chrono::steady_clock::now(),
                                    std::chrono::steady_clock::duration::zero());
    *tools_changed_ = false;
    take_listing(co_await list_tools_within(remaining, "connecting to"));
    // (Opened after the first listing: a change before it is in the listing already.)
    session->listen_for_tool_changes();
    log::get("client")->info("Connected to server: {}, available tools: {}", name, log::cut(tool_names_text(tools)));
}

void MCPClient::take_listing(std::vector<json> listed) {
    // (A broken annotation makes a tool unusable over HTTP alone; stdio has no headers.)
    if (session && session->mirrors_headers()) {
        auto usable = mcp::modern::drop_tools_with_broken_headers(std::move(listed));
        for (const auto& rejected : usable.rejected)
            log::get("client")->warn("Server {}: tool {} is left out: {}", name, rejected.name, rejected.reason);
        listed = std::move(usable.tools);
    }
    tools = std::move(listed);
    ++tools_generation_;
    const auto ttl = session ? session->tools_ttl() : std::nullopt;
    // (A time to live of 0 would mean listing before every call: the change stream keeps the
    // listing fresh instead.)
    if (ttl && ttl->count() > 0) tools_fresh_until_ = std::chrono::steady_clock::now() + *ttl;
    else tools_fresh_until_.reset();
}

bool MCPClient::tools_outdated() const {
    return *tools_changed_ || (tools_fresh_until_ && std::chrono::steady_clock::now() >= *tools_fresh_until_);
}

std::vector<std::pair<std::string, std::string>> MCPClient::param_headers_of(const std::string& tool,
                                                                             const json& arguments) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!session || !session->mirrors_headers()) return out;
    const auto record = std::find_if(tools.begin(), tools.end(), [&](const json& t) { return t["name"] == tool; });
    if (record == tools.end() || !record->contains("inputSchema")) return out;
    const auto scan = mcp::modern::scan_param_headers((*record)["inputSchema"]);
    for (auto& header : mcp::modern::param_headers(scan.headers, arguments))
        out.emplace_back(std::move(header.name), std::move(header.value));
    return out;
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
    if (!tools_outdated()) co_return;
    if (!session) throw std::runtime_error(fmt::format("server {} has no open session", name));
    // Cleared first: a change announced while this list is on its way is listed again next time.
    *tools_changed_ = false;
    std::exception_ptr failure;
    try {
        take_listing(co_await list_tools_within(limits_.worker.connect, "listing the tools of"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        *tools_changed_ = true;
        std::rethrow_exception(failure);
    }
    log::get("client")->info("Listed the tools of server {} again: {}", name, log::cut(tool_names_text(tools)));
}

MCPClient::RunningCall::RunningCall(std::shared_ptr<MCPClient> client) : client_(std::move(client)) {
    ++client_->calls_running_;
}

MCPClient::RunningCall::~RunningCall() {
    if (!client_) return;  // moved from
    if (--client_->calls_running_ == 0 && client_->calls_ended_) client_->calls_ended_->set();
}

awaitable<void> MCPClient::calls_ended() {
    auto executor = co_await asio::this_coro::executor;
    while (calls_running_ > 0) {
        if (!calls_ended_ || calls_ended_->is_set()) calls_ended_ = std::make_shared<AsyncEvent>(executor);
        const std::shared_ptr<AsyncEvent> ended = calls_ended_;
        co_await ended->wait();
    }
}

awaitable<json> MCPClient::call_once(std::shared_ptr<mcp::ClientSession> open, std::string tool, json arguments,
                                     std::optional<mcp::modern::InputRetry> retry) {
    try {
        co_return co_await open->call_tool(tool, arguments, retry, param_headers_of(tool, arguments));
    } catch (const mcp::McpErrorAnswer& answer) {
        if (!open->modern() || mcp::modern::classify_error(answer.error()).kind != mcp::modern::ErrorKind::header_mismatch)
            throw;
        log::get("client")->info("Server {} finds the headers of a call of {} out of date; listing its tools again",
                                 name, tool);
    }
    *tools_changed_ = true;
    co_await refresh_tools();
    co_return co_await open->call_tool(tool, arguments, std::move(retry), param_headers_of(tool, arguments));
}

namespace {

// Returns when the ping fails; waits (until cancelled) when it was answered.
awaitable<void> until_gone(std::shared_ptr<mcp::PingProbe> probe) {
    co_await probe->wait();
    if (probe->failure()) co_return;
    auto executor = co_await asio::this_coro::executor;
    AsyncEvent never(executor);
    co_await never.wait();
}

}  // namespace

awaitable<MCPClient::CallAttempt> MCPClient::call_tool(const std::string& tool, const json& arguments,
                                                       bool ping_first, std::optional<mcp::modern::InputRetry> retry) {
    CallAttempt attempt;
    const std::shared_ptr<mcp::ClientSession> open = session;
    if (!open) {
        const auto failure = std::make_exception_ptr(std::runtime_error("the client has no open session"));
        (ping_first ? attempt.gone : attempt.failure) = failure;
        co_return attempt;
    }
    // A modern server is not pinged: its liveness shows in its process, its pipe or its HTTP
    // answers, and a connection that has ended is no place for the call.
    if (ping_first && open->modern() && open->closed_reason()) {
        attempt.gone = std::make_exception_ptr(mcp::McpError(*open->closed_reason()));
        co_return attempt;
    }
    if (!ping_first || open->modern()) {
        try {
            attempt.result = co_await call_once(open, tool, arguments, std::move(retry));
        } catch (...) {
            attempt.failure = std::current_exception();
        }
        co_return attempt;
    }

    const std::shared_ptr<mcp::PingProbe> probe = co_await open->ping_ahead(limits::ping);
    auto executor = co_await asio::this_coro::executor;
    // Whichever ends first ends the other: a failed ping cancels the call, which tells the server.
    auto [order, call_failure, result, gone_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, open->call_tool(tool, arguments, std::move(retry)), asio::deferred),
            asio::co_spawn(executor, until_gone(probe), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)order;
    (void)gone_failure;
    if (!call_failure) {
        attempt.result = std::move(result);
        attempt.alive = true;
        co_return attempt;
    }
    // (Read, not awaited: a cancelled coroutine's next co_await of a coroutine throws at once.)
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        attempt.failure = call_failure;
        co_return attempt;
    }
    // The call failed on its own (an error answer, the connection ended): as if the ping had been
    // awaited first, a failed ping means the call was never meant to go out on this connection.
    co_await probe->wait();
    if (probe->failure()) {
        attempt.gone = probe->failure();
    } else {
        attempt.failure = call_failure;
        attempt.alive = true;
    }
    co_return attempt;
}

awaitable<void> MCPClient::cleanup() {
    auto log = log::get("client");
    if (!_task_manager || !_task_manager->is_running()) {
        log->warn("task manager is not running and can not cleanup: {}", name);
        co_return;
    }
    // Calls still running would fail with the connection: whoever cleans up has cancelled them
    // first (stop, sync, shutdown) or waits for them to finish (a replacement).
    std::exception_ptr failure;
    try {
        co_await calls_ended();
    } catch (...) {
        failure = std::current_exception();  // cancelled: the close below still runs
    }
    log->info("Try to cleanup client: {}", name);
    if (!failure) {
        try {
            co_await _task_manager->execute_command(commands::cleanup, json(), limits_.cleanup_seconds);
        } catch (...) {
            failure = std::current_exception();
        }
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
