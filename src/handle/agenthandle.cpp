#include "handle/agenthandle.hpp"

#include "client/oauth_client.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/experimental/parallel_group.hpp>
#include <utility>

#include <fmt/format.h>

#include "agent/function_names.hpp"
#include "client/task_manager.hpp"
#include "handle/tool_result.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/stoppable.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "util/error_utils.hpp"
#include "util/json_compare.hpp"

namespace qel {
namespace {

std::shared_ptr<spdlog::logger> agent_log() {
    static const auto instance = log::get("agent.handle");
    return instance;
}

json json_list(const std::vector<std::string>& names) {
    json list = json::array();
    for (const auto& name : names) list.push_back(name);
    return list;
}

// Assigns straight into the array's own storage, so the items become its elements in one step and
// in order.
json json_list(const std::vector<json>& items) {
    json list = json::array();
    list.get_ref<json::array_t&>().assign(items.begin(), items.end());
    return list;
}

}  // namespace

AgentHandle::AgentHandle(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Names no directories, so the sync route hands sync_servers an empty list.
std::vector<std::string> AgentHandle::server_config_dir() { return {}; }

// Hands out shared ownership, so a mutex stays valid for those holding or awaiting it after its
// entry has been erased. Null means that the name has no mutex, which callers must check.
std::shared_ptr<AsyncMutex> AgentHandle::lock_of(const std::string& server_name) const {
    const auto it = server_locks.find(server_name);
    return it == server_locks.end() ? nullptr : it->second;
}

// Replaces the whole server table but keeps mutexes that already exist: a new mutex for a known
// name would let a newcomer run beside an operation still holding the old one.
void AgentHandle::load_servers(const ConfigDirs& config_dirs) {
    servers.clear();
    for (auto& [name, entry] : scan_servers(config_dirs)) {
        servers[name] = std::move(entry);
        if (server_locks.count(name) == 0) server_locks.emplace(name, std::make_shared<AsyncMutex>(executor_));
    }
}

awaitable<json> AgentHandle::get_servers() {
    agent_log()->debug("Getting installed servers list");
    json names = json::array();
    for (const auto& [name, entry] : servers) names.push_back(name);
    co_return json{{"servers", std::move(names)}};
}

awaitable<void> AgentHandle::ensure_client_started(std::string server_name, bool only_tools) {
    if (servers.count(server_name) == 0) {
        throw std::runtime_error(fmt::format("Server {} not found in configuration", server_name));
    }
    if (const auto it = mcp_clients.find(server_name); it != mcp_clients.end()) {
        const std::shared_ptr<MCPClient> existing = it->second;
        if (only_tools && existing && !existing->tools.empty()) co_return;
        const std::exception_ptr ping_failure = co_await ping_client(existing);
        if (!ping_failure) {
            agent_log()->debug("Client for server {} is already running", server_name);
            co_return;
        }
        co_await pass_on_cancellation(ping_failure);
        co_await retire_client(server_name, existing, ping_failure);
    }
    co_await connect_new_client(server_name);
}

awaitable<void> AgentHandle::retire_client(std::string server_name, std::shared_ptr<MCPClient> client,
                                           std::exception_ptr why) {
    agent_log()->warn("Client for server {} exists but not working: {}", server_name, error_message(why));
    std::exception_ptr cleanup_failure;
    try {
        // (Waits for the calls still running on it.)
        if (client) co_await client->cleanup();
    } catch (...) {
        cleanup_failure = std::current_exception();
    }
    if (cleanup_failure) {
        co_await pass_on_cancellation(cleanup_failure);
        agent_log()->error("Error cleaning up problematic client: {}", error_message(cleanup_failure));
    }
    mcp_clients.erase(server_name);
}

awaitable<std::shared_ptr<MCPClient>> AgentHandle::connect_new_client(std::string server_name) {
    if (auto refusal = connect_backoff_.refusal(server_name)) throw std::runtime_error(*refusal);
    std::shared_ptr<MCPClient> client;
    std::exception_ptr failure;
    try {
        client = co_await connect_client(server_name, servers.at(server_name));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await pass_on_cancellation(failure);
        std::string message = extract_useful_errors(failure);
        connect_backoff_.failed(server_name, message);
        throw std::runtime_error(message);
    }
    connect_backoff_.forget(server_name);
    mcp_clients[server_name] = client;
    co_return client;
}

awaitable<json> AgentHandle::start_server(std::string server_name) {
    agent_log()->info("Starting server: {}", server_name);
    const std::shared_ptr<AsyncMutex> lock = lock_of(server_name);
    if (!lock) throw std::runtime_error(fmt::format("server {} not found.", server_name));
    const auto guard = co_await lock->lock();
    // Asked for by name: tried now, whatever failed before; a failure starts the wait afresh.
    connect_backoff_.forget(server_name);
    json result = co_await MCPHost::start_server(server_name);
    const std::string failed_start = fmt::format("Failed to start server {}: ", server_name);
    if (const auto error = result.find("error"); error != result.end() && error->is_string() &&
                                                 error->get_ref<const std::string&>().starts_with(failed_start))
        connect_backoff_.failed(server_name, error->get<std::string>().substr(failed_start.size()));
    co_return result;
}

awaitable<json> AgentHandle::stop_server(std::string server_name) {
    agent_log()->info("Stopping server: {}", server_name);
    const std::shared_ptr<AsyncMutex> lock = lock_of(server_name);
    if (!lock) throw std::runtime_error(fmt::format("server {} not found.", server_name));
    stop_calls(server_name);
    const auto guard = co_await lock->lock();
    connect_backoff_.forget(server_name);
    co_return co_await MCPHost::stop_server(server_name);
}

awaitable<void> AgentHandle::refresh_changed_tools(const std::string& server_name) {
    const auto it = mcp_clients.find(server_name);
    if (it == mcp_clients.end() || !it->second || !it->second->tools_outdated()) co_return;
    const std::shared_ptr<MCPClient> client = it->second;
    co_await client->refresh_tools();
}

awaitable<json> AgentHandle::describe_server(std::string server_name, std::shared_ptr<AsyncMutex> lock,
                                             FunctionFormat format) {
    const auto guard = co_await lock->lock();
    std::exception_ptr failure;
    try {
        co_await ensure_client_started(server_name, true);
        co_await refresh_changed_tools(server_name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A tool that cannot be described (a schema we cannot convert) fails its own server's
        // entry, not the whole query.
        try {
            co_return json{{"name", server_name},
                           {"description", ""},
                           {"prompts", json::array()},
                           {"resources", json::array()},
                           {"tools", json_list(function_list_of(server_name, format))}};
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    co_await pass_on_cancellation(failure);
    json entry{{"name", server_name}, {"error", error_message(failure)}};
    if (oauth::says_needs_authorization(entry["error"].get_ref<const std::string&>())) entry["needs_authorization"] = true;
    co_return entry;
}

awaitable<json> AgentHandle::describe_servers(std::vector<std::string> names, bool skip_unconfigured,
                                              FunctionFormat format) {
    struct Entry {
        std::string name;
        std::shared_ptr<AsyncMutex> lock;
        json description;
    };
    std::vector<Entry> entries;
    for (std::string& name : names) {
        if (skip_unconfigured && servers.count(name) == 0) continue;
        std::shared_ptr<AsyncMutex> lock = lock_of(name);
        if (!lock) {
            agent_log()->error("Server lock {} not found!", name);
            continue;
        }
        entries.push_back({std::move(name), std::move(lock), json()});
    }
    // Servers not yet running connect side by side, each under its own lock, a few at a time;
    // the answer keeps the order of the names.
    std::size_t next = 0;
    const auto describe_next = [this, &entries, &next, format]() -> awaitable<void> {
        while (next < entries.size()) {
            Entry& entry = entries[next++];
            entry.description = co_await describe_server(entry.name, entry.lock, format);
        }
    };
    const std::size_t width = std::min(entries.size(), limits::connects_at_once());
    if (width <= 1) {
        co_await describe_next();
    } else {
        auto executor = co_await asio::this_coro::executor;
        std::vector<decltype(asio::co_spawn(executor, describe_next(), asio::deferred))> workers;
        for (std::size_t i = 0; i < width; ++i) workers.push_back(asio::co_spawn(executor, describe_next(), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(workers));
        auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
        // Only a cancellation escapes describe_server; it is passed on.
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
    }
    json descriptions = json::array();
    for (Entry& entry : entries) descriptions.push_back(std::move(entry.description));
    co_return json{{"servers", std::move(descriptions)}};
}

awaitable<json> AgentHandle::query_server(ServerNames server_names) { return query_server_in(std::move(server_names), {}); }

awaitable<json> AgentHandle::query_server_in(ServerNames server_names, FunctionFormat format) {
    agent_log()->debug("Querying servers: {}", log::cut(names_text(server_names)));
    std::vector<std::string> names;
    if (auto* one = std::get_if<std::string>(&server_names)) {
        if (one->empty()) co_return co_await query_all_servers(format);
        names.push_back(std::move(*one));
    } else {
        names = std::move(std::get<std::vector<std::string>>(server_names));
    }
    co_return co_await describe_servers(std::move(names), true, format);
}

awaitable<json> AgentHandle::query_all_servers(FunctionFormat format) {
    agent_log()->debug("Getting connected servers.");
    std::vector<std::string> names;
    for (const auto& [name, entry] : servers) names.push_back(name);
    co_return co_await describe_servers(std::move(names), false, format);
}

awaitable<json> AgentHandle::get_tools(std::string server_name) { return get_tools_in(std::move(server_name), {}); }

awaitable<json> AgentHandle::get_tools_in(std::string server_name, FunctionFormat format) {
    agent_log()->debug("Getting tools for server: {}", server_name);
    if (servers.count(server_name) == 0) throw std::runtime_error(fmt::format("server {} not found", server_name));
    const std::shared_ptr<AsyncMutex> lock = lock_of(server_name);
    if (!lock) throw std::runtime_error(fmt::format("server lock {} not found.", server_name));
    const auto guard = co_await lock->lock();
    co_await ensure_client_started(server_name, true);
    co_await refresh_changed_tools(server_name);
    co_return json{{"server", server_name}, {"tools", json_list(function_list_of(server_name, format))}};
}

std::optional<std::pair<std::string, std::string>> AgentHandle::split_tool_name(const std::string& tool_name) const {
    // Server names may hold full stops themselves ("files.v2"): the longest configured name
    // followed by one addresses the call, so every listed name can be called. Without such a
    // server, the text before the first full stop names the server (and is refused as not found).
    std::size_t best = std::string::npos;
    for (const auto& [name, entry] : servers) {
        // The size test keeps the index valid and lets nothing follow the full stop. With servers
        // "files" and "files.v2", the name "files.v2.read" matches both, at lengths 5 and 8; the
        // longer wins and gives "files.v2" and "read".
        if (tool_name.size() > name.size() && tool_name[name.size()] == '.' && tool_name.starts_with(name) &&
            (best == std::string::npos || name.size() > best))
            best = name.size();
    }
    if (best == std::string::npos) best = tool_name.find('.');
    // No full stop anywhere, so there is no server part. In contrast, "a.b.c" with no matching
    // server splits into "a" and "b.c".
    if (best == std::string::npos) return std::nullopt;
    return std::make_pair(tool_name.substr(0, best), tool_name.substr(best + 1));
}

std::string AgentHandle::server_of_safe_name(const std::string& tool_name) const {
    const std::string_view part = *server_part_of_safe_name(tool_name);
    std::vector<std::string> matching;
    for (const auto& [name, entry] : servers)
        if (safe_server_part(name) == part) matching.push_back(name);
    if (matching.empty()) throw std::runtime_error(fmt::format("server {} not found", part));
    if (matching.size() > 1)
        throw std::runtime_error(fmt::format("Tool name {} is ambiguous: it fits the servers {}", tool_name,
                                             log::format_text_list(matching)));
    return matching.front();
}

std::string AgentHandle::tool_of_safe_name(const std::string& server_name, const std::string& tool_name) const {
    std::vector<std::string> matching;
    for (const json& tool : mcp_clients.at(server_name)->tools) {
        const auto& name = tool["name"].get_ref<const std::string&>();
        if (safe_function_name(server_name, name) == tool_name) matching.push_back(name);
    }
    if (matching.size() == 1) return matching.front();
    if (matching.size() > 1)
        throw std::runtime_error(fmt::format("Tool name {} is ambiguous: it fits the tools {} of server {}", tool_name,
                                             log::format_text_list(matching), server_name));
    // A tool the list does not show yet is called by its own name when the safe name is that name,
    // and the server answers as for any other name.
    const std::string rest = tool_name.substr(safe_server_part(server_name).size() + 2);
    if (safe_function_name(server_name, rest) == tool_name) return rest;
    throw std::runtime_error(fmt::format("Tool {} not found on server {}", tool_name, server_name));
}

awaitable<json> AgentHandle::call_tool(std::string tool_name, json params) {
    return call_tool_with(std::move(tool_name), std::move(params), {});
}

awaitable<json> AgentHandle::call_tool_with(std::string tool_name, json params, CallOptions options) {
    if (options.request_state) co_return co_await resume_held_call(std::move(tool_name), std::move(params), std::move(options));
    if (options.accepts_input && !options.input_taker)
        co_return co_await call_taking_input(std::move(tool_name), std::move(params), std::move(options));
    CallTarget target = call_target(tool_name, params);
    CallOutcome outcome = co_await call_in_rounds(tool_name, std::move(target), std::move(params), options.full_result,
                                                  std::nullopt, std::move(options.input_taker), false);
    // (Without stopping for input, a call ends with its document or fails.)
    co_return std::move(*outcome.document);
}

AgentHandle::CallTarget AgentHandle::call_target(const std::string& tool_name, const json& params) const {
    // A safe name holds no full stop, a dotted one always does: the two never meet. A safe name's
    // tool is known only from the server's tool list, under the server's lock.
    const bool safe = server_part_of_safe_name(tool_name).has_value();
    const auto split = safe ? std::make_optional(std::make_pair(server_of_safe_name(tool_name), std::string()))
                            : split_tool_name(tool_name);
    if (!split) {
        throw std::runtime_error(
            fmt::format("Invalid tool name {}: expected the server name, a full stop and the tool name", tool_name));
    }
    agent_log()->debug("Calling tool: {} with params: {}", tool_name,
                    log::cut(params.dump(-1, ' ', false, json::error_handler_t::replace)));
    return CallTarget{split->first, split->second, safe ? std::make_optional(tool_name) : std::nullopt};
}

awaitable<AgentHandle::ServerAnswer> AgentHandle::call_once(CallTarget target, json params,
                                                             std::optional<mcp::modern::InputRetry> retry,
                                                             InputTakers::Taker taker) {
    const std::string server_name = target.server;
    if (servers.count(server_name) == 0) throw std::runtime_error(fmt::format("server {} not found", server_name));
    const std::shared_ptr<AsyncMutex> lock = lock_of(server_name);
    if (!lock) throw std::runtime_error(fmt::format("server lock {} not found.", server_name));
    std::optional<AsyncSemaphore::Permit> place;
    if (const std::shared_ptr<AsyncSemaphore> places = call_places(server_name)) {
        AsyncSemaphore::Permit permit = co_await places->acquire();
        place.emplace(std::move(permit));
    }
    co_return co_await call_stoppable(std::move(target), lock, std::move(params), std::move(retry), std::move(taker));
}

std::shared_ptr<AsyncSemaphore> AgentHandle::call_places(const std::string& server_name) {
    const json& entry = servers.at(server_name);
    const auto member = entry.is_object() ? entry.find("maxConcurrentCalls") : entry.end();
    if (member == entry.end()) {
        call_places_.erase(server_name);
        return nullptr;
    }
    if (!member->is_number_integer() || member->get<std::int64_t>() < 1) {
        throw std::runtime_error(
            fmt::format("Invalid \"maxConcurrentCalls\" for server {}: a positive integer is needed", server_name));
    }
    const auto places = member->get<std::uint64_t>();
    auto& held = call_places_[server_name];
    // A changed limit applies to calls that come from now on; those waiting keep their queue.
    if (!held || held->places() != places) held = std::make_shared<AsyncSemaphore>(executor_, places);
    return held;
}

awaitable<AgentHandle::ClientForCall> AgentHandle::client_for_call(CallTarget target, std::shared_ptr<AsyncMutex> lock,
                                                                   std::shared_ptr<MCPClient> gone_client,
                                                                   std::exception_ptr gone) {
    const std::string& server_name = target.server;
    const auto guard = co_await lock->lock();
    if (servers.count(server_name) == 0) {
        throw std::runtime_error(fmt::format("Server {} not found in configuration", server_name));
    }
    std::shared_ptr<MCPClient> client;
    if (const auto it = mcp_clients.find(server_name); it != mcp_clients.end()) client = it->second;
    if (client && client == gone_client) {
        co_await retire_client(server_name, client, gone);
        client.reset();
    }
    // A client that another call has just put in place needs no ping, like one connected here.
    const bool ping_first = client && !gone_client;
    if (!client) client = co_await connect_new_client(server_name);
    ClientForCall chosen{MCPClient::RunningCall(std::move(client)), ping_first, std::move(target.tool)};
    co_await refresh_changed_tools(server_name);
    if (target.safe_name) chosen.tool = tool_of_safe_name(server_name, *target.safe_name);
    co_return chosen;
}

awaitable<AgentHandle::ServerAnswer> AgentHandle::call_on_server(CallTarget target, std::shared_ptr<AsyncMutex> lock,
                                                                  json params,
                                                                  std::optional<mcp::modern::InputRetry> retry,
                                                                  InputTakers::Taker taker) {
    std::shared_ptr<MCPClient> gone_client;
    std::exception_ptr gone;
    // Twice at most: a call goes to a new client without a ping.
    for (;;) {
        ClientForCall chosen = co_await client_for_call(target, lock, gone_client, gone);
        std::optional<InputTakers::Registration> taking;
        if (taker) taking.emplace(InputTakers::add(chosen.call.client().input_takers, taker));
        MCPClient::CallAttempt attempt =
            co_await chosen.call.client().call_tool(chosen.tool, params, chosen.ping_first, retry);
        if (attempt.alive) agent_log()->debug("Client for server {} is already running", target.server);
        if (attempt.gone) {
            gone_client = chosen.call.shared();
            gone = attempt.gone;
            continue;
        }
        if (attempt.failure) std::rethrow_exception(attempt.failure);
        co_return ServerAnswer{std::move(*attempt.result), std::move(chosen.tool)};
    }
}

awaitable<AgentHandle::ServerAnswer> AgentHandle::call_stoppable(CallTarget target, std::shared_ptr<AsyncMutex> lock,
                                                                  json params,
                                                                  std::optional<mcp::modern::InputRetry> retry,
                                                                  InputTakers::Taker taker) {
    const std::string server_name = target.server;
    auto call = std::make_shared<CallInProgress>();
    auto& registry = calls_in_progress_[server_name];
    registry.push_back(call);
    struct Unregister {
        AgentHandle& self;
        const std::string& server_name;
        const std::shared_ptr<CallInProgress>& call;
        ~Unregister() {
            const auto it = self.calls_in_progress_.find(server_name);
            if (it == self.calls_in_progress_.end()) return;
            std::erase(it->second, call);
            if (it->second.empty()) self.calls_in_progress_.erase(it);
        }
    } unregister{*this, server_name, call};

    // The call is cancelled by a stop (and when our own caller is cancelled, a client that went
    // away): the session then tells the server and drops the request. An answer that came before
    // the stop took effect still counts.
    std::exception_ptr failure;
    try {
        co_return co_await await_stoppable(
            call_on_server(std::move(target), std::move(lock), std::move(params), std::move(retry), std::move(taker)),
            call->stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (call->stopped) throw std::runtime_error(fmt::format("Tool call cancelled: server {} was stopped", server_name));
    std::rethrow_exception(failure);
}

void AgentHandle::stop_calls(const std::optional<std::string>& server_name) {
    for (auto& [name, calls] : calls_in_progress_) {
        if (server_name && name != *server_name) continue;
        for (const auto& call : calls) {
            if (call->stopped) continue;
            agent_log()->info("Cancelling a tool call in progress on server {}", name);
            call->stopped = true;
            call->stop.emit(asio::cancellation_type::terminal);
        }
    }
    stop_held_rounds(server_name);
}

// Callers hold the server's mutex. A failed close is logged and the client is dropped all the
// same, so the sync can go on; a cancellation leaves before the entry is erased.
awaitable<void> AgentHandle::close_client_for_sync(std::string server_name, const char* reason) {
    if (const auto it = mcp_clients.find(server_name); it != mcp_clients.end()) {
        const std::shared_ptr<MCPClient> client = it->second;
        std::exception_ptr failure;
        try {
            if (client) co_await client->cleanup();
            agent_log()->info("Closed client for {} server: {}", reason, server_name);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await pass_on_cancellation(failure);
            agent_log()->error("Error closing client for server {}: {}", server_name, error_message(failure));
        }
    }
    mcp_clients.erase(server_name);
}

awaitable<json> AgentHandle::sync_servers(std::vector<std::string> config_dirs) {
    agent_log()->info("Starting server synchronization");
    const ServerTable old_servers = servers;
    ServerTable new_servers = co_await scan_for_sync(ConfigDirs(std::move(config_dirs)));

    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    for (const auto& [name, entry] : new_servers) {
        const auto old = old_servers.find(name);
        if (old == old_servers.end()) {
            added.push_back(name);
        } else if (!json_values_equal(old->second, entry)) {
            changed.push_back(name);
        }
    }
    for (const auto& [name, entry] : old_servers) {
        if (new_servers.count(name) == 0) removed.push_back(name);
    }
    agent_log()->info("Sync summary - Added: {}, Removed: {}, Changed: {}", added.size(), removed.size(), changed.size());

    for (const std::string& name : removed) {
        agent_log()->info("Removing server: {}", name);
        stop_calls(name);
        call_places_.erase(name);
        if (const std::shared_ptr<AsyncMutex> lock = lock_of(name)) {
            {
                const auto guard = co_await lock->lock();
                co_await close_client_for_sync(name, "removed");
            }
            if (lock_of(name) == lock) server_locks.erase(name);
        }
        servers.erase(name);
        connect_backoff_.forget(name);
    }
    for (const std::string& name : added) {
        agent_log()->info("Adding new server: {}", name);
        servers[name] = new_servers.at(name);
        if (server_locks.count(name) == 0) server_locks.emplace(name, std::make_shared<AsyncMutex>(executor_));
        connect_backoff_.forget(name);
    }
    for (const std::string& name : changed) {
        agent_log()->info("Updating changed server: {}", name);
        const std::shared_ptr<AsyncMutex> lock = lock_of(name);
        if (!lock) {
            agent_log()->error("Server lock {} not found for changed server!", name);
            continue;
        }
        stop_calls(name);
        const auto guard = co_await lock->lock();
        co_await close_client_for_sync(name, "changed");
        // A sync running alongside may have removed the server meanwhile; do not bring it back.
        if (servers.count(name) != 0) servers[name] = new_servers.at(name);
        connect_backoff_.forget(name);
    }
    agent_log()->info("Server synchronization completed");

    json details = json::object();
    if (!added.empty()) details["added_servers"] = json_list(added);
    if (!removed.empty()) details["removed_servers"] = json_list(removed);
    if (!changed.empty()) details["changed_servers"] = json_list(changed);
    co_return json{{"sync_completed", true},
                   {"summary",
                    {{"added", added.size()},
                     {"removed", removed.size()},
                     {"changed", changed.size()},
                     {"total_servers", servers.size()}}},
                   {"details", std::move(details)}};
}

awaitable<void> AgentHandle::cleanup() {
    agent_log()->info("Starting cleanup of AgentHandle");
    servers.clear();
    stop_calls(std::nullopt);
    oauth::OAuthClient::instance().cancel_authorizations();
    // Side by side: a server that ignores the end of its input and SIGTERM takes seconds to end,
    // and all of them together must end within the time the session manager gives a stop.
    auto executor = co_await asio::this_coro::executor;
    std::vector<decltype(asio::co_spawn(executor, close_at_cleanup(nullptr), asio::deferred))> closes;
    for (const auto& [name, client] : mcp_clients)
        if (client) closes.push_back(asio::co_spawn(executor, close_at_cleanup(client), asio::deferred));
    if (!closes.empty()) {
        auto group = asio::experimental::make_parallel_group(std::move(closes));
        auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
        // Only a cancellation escapes a client's cleanup; it is passed on.
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
    }
    // The calls taking input were cancelled with the others; their tasks end with them.
    input_calls_.cancel_all();
    co_await input_calls_.join();
    held_calls_.clear();
    held_rounds_.clear();
    server_locks.clear();
    call_places_.clear();
    agent_log()->info("Cleanup of AgentHandle completed");
}

awaitable<void> AgentHandle::close_at_cleanup(std::shared_ptr<MCPClient> client) {
    const std::string name = client->name;
    const std::shared_ptr<AsyncMutex> lock = lock_of(name);
    if (!lock) co_return;  // a sync already removed this server and closed its client
    {
        const auto guard = co_await lock->lock();
        co_await client->cleanup();
    }
    if (lock_of(name) == lock) server_locks.erase(name);
}

}  // namespace qel
