#include "client/task_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "client/connect_diagnosis.hpp"
#include "client/oauth_client.hpp"
#include "client/remote_entry.hpp"
#include "client/stdio_entry.hpp"
#include "client/transport_hint.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/remote_transport.hpp"
#include "platform/mcp/sse_transport.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/mcp/url_parser.hpp"
#include "util/error_utils.hpp"

namespace qel {
namespace modern = mcp::modern;
namespace {

std::shared_ptr<spdlog::logger> client_log() { return log::get("client"); }

std::chrono::steady_clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

double to_seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Bounds one part of a connect by what is left of the connect limit.
// `why`, when given, says what is known about the cause of running out.
template <class T>
awaitable<T> within_connect_limit(awaitable<T> operation, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::steady_clock::duration limit, const std::string& server_name,
                                  std::function<std::string()> why = {}) {
    auto remaining = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    try {
        co_return co_await with_timeout(std::move(operation), remaining);
    } catch (const TimeoutError&) {
        throw std::runtime_error(fmt::format("Timed out after {} seconds while connecting to {}{}",
                                             log::format_seconds(to_seconds(limit)), server_name,
                                             why ? ": " + why() : std::string()));
    }
}

std::optional<std::string> environment_variable(const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// A remote entry that names its transport may name the wrong one, and its failure then says no
// more than an HTTP status: `message` with what the server seems to speak instead, when it can be
// learnt before the deadline.
awaitable<std::string> with_transport_hint(asio::any_io_executor executor, const json& server_info, std::string message,
                                           std::chrono::steady_clock::time_point deadline) {
    if (!remote_url_key(server_info)) co_return message;
    mcp::RemoteOptions options;
    try {
        options = read_remote_entry(server_info, environment_variable);
    } catch (const std::exception&) {
        co_return message;  // the entry itself is at fault, and the message says so
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (options.kind == mcp::RemoteKind::automatic || left <= std::chrono::steady_clock::duration::zero()) co_return message;
    options.initialize_request = mcp::initialize_request_message();
    if (auto hint = co_await other_transport_hint(std::move(executor), std::move(options), left)) message += *hint;
    co_return message;
}

// What each local server entry settled on, for the life of the process.
modern::EraMemory& remembered_eras() {
    static modern::EraMemory memory;
    return memory;
}

modern::EraStep era_step(modern::EraStep::Kind kind, std::string version = {}) {
    modern::EraStep step;
    step.kind = kind;
    step.version = std::move(version);
    return step;
}

modern::EraStep remote_opening(const mcp::Transport& transport) {
    if (auto version = transport.modern_version()) return era_step(modern::EraStep::Kind::use_modern, *version);
    return era_step(modern::EraStep::Kind::use_legacy);
}

}  // namespace

void forget_server_era(const json& server_info) {
    remembered_eras().failed(server_info.dump(), modern::Era::modern);
    remembered_eras().failed(server_info.dump(), modern::Era::legacy);
}

awaitable<void> CleanupStack::close() {
    auto closers = std::move(closers_);
    closers_.clear();
    std::vector<std::exception_ptr> failures;
    for (auto closer = closers.rbegin(); closer != closers.rend(); ++closer) {
        try {
            co_await (*closer)();
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    }
    if (failures.size() == 1) std::rethrow_exception(failures.front());
    if (failures.size() > 1)
        throw ErrorGroup(fmt::format("{} resources failed to close", failures.size()), std::move(failures));
}

TaskManager::TaskManager(asio::any_io_executor executor, std::string name_)
    : TaskManager(std::move(executor), std::move(name_), Limits{}) {}

TaskManager::TaskManager(asio::any_io_executor executor, std::string name_, Limits limits)
    : name(std::move(name_)),
      executor_(executor),
      limits_(limits),
      _task_queue(executor) {}

awaitable<void> TaskManager::start() {
    if (_task && !_task->finished()) co_return;
    _is_running = true;
    _task = background_tasks().spawn(executor_, _task_worker(shared_from_this()));
    client_log()->debug("Started task worker for: {}", name);
}

awaitable<TaskResult> TaskManager::execute_command(std::string command, json data, std::optional<double> timeout) {
    if (!_is_running) throw std::runtime_error("Task manager is not running");
    auto reply = std::make_shared<Reply>(executor_);
    _task_queue.push({std::move(command), std::move(data), reply});
    std::pair<std::string, TaskResult> answer;
    if (timeout) {
        try {
            answer = co_await with_timeout(reply->wait(), to_duration(*timeout));
        } catch (const TimeoutError&) {
            throw std::runtime_error(fmt::format("Timed out after {} seconds", log::format_seconds(*timeout)));
        }
    } else {
        answer = co_await reply->wait();
    }
    if (answer.first == statuses::error) {
        auto* message = std::get_if<std::string>(&answer.second);
        throw std::runtime_error(message ? *message : "unknown error");
    }
    co_return std::move(answer.second);
}

awaitable<void> TaskManager::stop() {
    if (!_task || _task->finished()) co_return;
    _is_running = false;
    _task_queue.push({commands::stop, json(), nullptr});
    auto task = _task;
    bool graceful = true;
    try {
        co_await with_timeout(task->wait(), to_duration(limits_.stop_seconds));
    } catch (const TimeoutError&) {
        graceful = false;
    }
    if (!graceful) {
        // The worker's own clean-up still runs on cancellation; wait for it before going on.
        task->cancel(asio::cancellation_type::terminal);
        co_await task->wait();
        client_log()->warn("Task worker for {} did not stop gracefully, cancelling", name);
    }
    _task.reset();
}

void TaskManager::cancel_worker() {
    _is_running = false;
    if (_task && !_task->finished()) _task->cancel(asio::cancellation_type::terminal);
}

void TaskManager::_answer(const Command& command, const char* status, TaskResult result) {
    // Whoever sent the command may have stopped waiting (a time limit, a cancelled request); the
    // answer is meant for nobody else.
    if (command.reply.use_count() == 1 || !command.reply->set_value({status, std::move(result)}))
        client_log()->debug("Dropping the late answer to {} for {}: nobody waits for it", command.name, name);
}

awaitable<void> TaskManager::_task_worker(std::shared_ptr<TaskManager> self) {
    auto log = client_log();
    self->_exit_stack.emplace();
    log->debug("Task worker started for: {}", self->name);
    std::exception_ptr cancellation;
    try {
        while (self->_is_running) {
            Command next = co_await self->_task_queue.pop();
            const std::string& command = next.name;
            if (command == commands::stop) break;
            std::optional<std::string> failure;
            bool leave = false;
            try {
                if (command == commands::connect) {
                    auto result = co_await self->_connect_in_task(std::move(next.data));
                    self->_answer(next, statuses::success, std::move(result));
                } else if (command == commands::cleanup) {
                    auto result = co_await self->_cleanup_in_task();
                    self->_answer(next, statuses::success, std::move(result));
                    leave = true;
                } else {
                    self->_answer(next, statuses::error, fmt::format("Unknown command: {}", command));
                }
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown error";
            }
            if (failure) {
                // A cancelled worker goes straight to its clean-up; nobody waits for an answer.
                co_await throw_if_cancelled();
                log->error("Error in task worker: {}", *failure);
                self->_answer(next, statuses::error, *failure);
            }
            if (leave) break;
        }
    } catch (...) {
        cancellation = std::current_exception();
    }
    // Closing must happen even after a cancellation.
    co_await asio::this_coro::reset_cancellation_state();
    self->_is_running = false;
    if (self->_exit_stack) {
        std::optional<std::string> failure;
        try {
            co_await self->_exit_stack->close();
        } catch (const std::exception& e) {
            failure = extract_useful_errors(e);
        }
        if (failure) log->error("Error closing exit_stack in task worker: {}", *failure);
        self->_exit_stack.reset();
    }
    log->debug("Task worker stopped for: {}", self->name);
    if (cancellation) std::rethrow_exception(cancellation);
}

awaitable<std::shared_ptr<mcp::Transport>> TaskManager::_open_transport(const std::string& server_name,
                                                                        const json& server_info) {
    auto log = client_log();
    if (!server_info.is_object()) throw std::runtime_error("The server entry is not a JSON object");
    if (remote_url_key(server_info)) {
        auto options = read_remote_entry(server_info, environment_variable);
        options.initialize_request = mcp::initialize_request_message();
        if (auto settings = oauth::read_oauth_settings(server_name, server_info, environment_variable))
            options.authorizer = oauth::OAuthClient::instance().authorizer(std::move(*settings), executor_);
        // Header values may be secrets: only their names reach the log.
        const std::string headers = options.headers.empty() ? "" : ", headers: " + header_names(options.headers);
        const std::string url = mcp::redact_url(options.url);
        co_return co_await mcp::open_remote_transport(executor_, std::move(options), [&](mcp::RemoteKind kind) {
            if (kind == mcp::RemoteKind::streamable_http)
                log->info("Using Streamable HTTP transport with URL: {}{}", url, headers);
            else
                log->info("Using SSE transport with URL: {}{}", url, headers);
        });
    }
    check_local_entry_type(server_info);
    auto launch = read_stdio_launch(server_info, current_environment());
    std::vector<std::string> names;
    names.reserve(launch.environment.size());
    for (const auto& entry : launch.environment) names.push_back(entry.first);
    log->info("Using stdio transport with command: {}, args: {}, env: {}", launch.command,
              log::format_text_list(launch.args), log::format_text_list(names));
    std::map<std::string, std::string> environment(launch.environment.begin(), launch.environment.end());
    co_return co_await mcp::open_stdio_transport(executor_, launch.command, launch.args, std::move(environment),
                                                 server_name);
}

awaitable<TaskManager::OpenSession> TaskManager::_open_session(const std::string& server_name,
                                                                const json& server_info,
                                                                std::chrono::steady_clock::time_point deadline) {
    auto transport =
        co_await within_connect_limit(_open_transport(server_name, server_info), deadline, limits_.connect, server_name);
    _exit_stack->push([transport] { return transport->close(); });
    auto session = std::make_shared<mcp::ClientSession>(executor_, transport, server_name);
    session->start();
    _exit_stack->push([session] { return session->close(); });
    co_return OpenSession{std::move(transport), std::move(session)};
}

awaitable<mcp::Handshake> TaskManager::_handshake(const std::string& server_name, const json& server_info,
                                                  const OpenSession& open,
                                                  std::chrono::steady_clock::time_point deadline) {
    const bool remote = remote_url_key(server_info) != nullptr;
    // A remote transport settled the era while it chose itself; a local server is asked, unless an
    // earlier connection to the same entry settled it.
    const std::string era_key = server_info.dump();
    const modern::EraStep opening = remote ? remote_opening(*open.transport) : remembered_eras().opening(era_key);
    auto& session = *open.session;
    mcp::Handshake settled;
    try {
        settled = co_await within_connect_limit(
            mcp::handshake(session, opening, remote ? modern::Wire::http : modern::Wire::stdio, limits::discover_probe),
            deadline, limits_.connect, server_name, [&session] { return no_answer_reason(session, "initialize"); });
    } catch (const mcp::ClosedDuringProbe&) {
        if (!remote) remembered_eras().settled(era_key, modern::Era::legacy);
        throw;
    } catch (...) {
        // What an earlier connection settled on did not work this time: ask again next time.
        if (!remote && opening.kind != modern::EraStep::Kind::probe) forget_server_era(server_info);
        throw;
    }
    if (!remote) remembered_eras().settled(era_key, settled.era, settled.version);
    co_return settled;
}

awaitable<TaskResult> TaskManager::_connect_in_task(json data) {
    auto log = client_log();
    std::string server_name = name;
    if (data.is_object() && data.contains("name") && data["name"].is_string()) server_name = data["name"].get<std::string>();
    json server_info = data.is_object() && data.contains("server_info") ? data["server_info"] : json();
    log->info("Connecting to MCP server: {}", server_name);
    const auto deadline = std::chrono::steady_clock::now() + limits_.connect;

    OpenSession open;
    std::exception_ptr failure;
    try {
        open = co_await _open_session(server_name, server_info, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await pass_on_cancellation(failure);
        const std::string message =
            co_await with_transport_hint(executor_, server_info, extract_useful_errors(failure), deadline);
        log->error("{} create client session failed: {}", server_name, message);
        throw std::runtime_error(message);
    }

    log->debug("{} begin initialize client session.", server_name);
    json result;
    try {
        result = (co_await _handshake(server_name, server_info, open, deadline)).result;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const bool asked_to_stop = co_await cancelled();
        if (asked_to_stop) std::rethrow_exception(failure);
        const std::string message = error_message(failure);
        const std::string hinted = co_await with_transport_hint(executor_, server_info, message, deadline);
        log->error("{} client session initialization failed: {}", server_name, hinted);
        if (hinted != message) throw std::runtime_error(hinted);
        std::rethrow_exception(failure);
    }
    log->info("{} client session initialized successfully. Result: {}", server_name,
              log::cut(result.dump(-1, ' ', false, json::error_handler_t::replace)));
    co_return ConnectResult{open.session};
}

awaitable<TaskResult> TaskManager::_cleanup_in_task() {
    auto log = client_log();
    log->info("Starting cleanup for: {}", name);
    if (_exit_stack) {
        log->debug("Closing exit stack");
        std::optional<std::string> failure;
        try {
            co_await _exit_stack->close();
        } catch (const std::exception& e) {
            failure = extract_useful_errors(e);
        }
        if (failure) log->error("Error closing transport for {}: {}", name, *failure);
        _exit_stack.reset();
    }
    co_return true;
}

}  // namespace qel
