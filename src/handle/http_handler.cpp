#include "handle/http_handler.hpp"

#include "handle/call_refusal.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "handle/tool_result.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/http/json_body.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/proc/server_cgroups.hpp"
#include "platform/proc/server_groups.hpp"

namespace qel {

using http::Status;
using http::Verb;
namespace {

constexpr auto shutdown_watchdog_limit = std::chrono::seconds(3);

http::Response status_message(const char* message) {
    return http::json_response(Status::ok, json{{"status", "success"}, {"message", message}});
}

std::string current_message() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

awaitable<void> shutdown_watchdog(std::shared_ptr<http::HttpServer> server, std::chrono::seconds timeout) {
    bool timed_out = false;
    try {
        co_await with_timeout(server->shutdown(), timeout);
    } catch (const TimeoutError&) {
        timed_out = true;
    }
    if (timed_out) {
        log::get("server")->warn("Force exit over {} seconds.", timeout.count());
        ::_exit(1);
    }
}

// The text a debug line shows of an answer: two-space indentation, as the documents have always
// been logged.
std::string indented_text(const json& document) { return document.dump(2, ' ', false, json::error_handler_t::replace); }

// Whether the document's texts come to many megabytes (a tool's result, and its items when the
// whole result was asked for). Looks only as deep as those items' texts are.
bool holds_large_text(const json& document) {
    std::size_t bytes = 0;
    const auto count = [&bytes](const auto& self, const json& value, int depth) -> bool {
        if (value.is_string()) bytes += value.get_ref<const std::string&>().size();
        else if (value.is_structured() && depth < 4)
            for (const json& inner : value)
                if (self(self, inner, depth + 1)) return true;
        return bytes >= offload_from_bytes;
    };
    return count(count, document, 0);
}

}  // namespace

HttpService::HttpService()
    : port(_find_available_port()),
      instance_dir(default_instance_dir()),
      processes(std::make_shared<SystemProcessTable>()),
      log_(log::get("server")) {
    setup_routes();
}

void HttpService::register_agent(const std::string& agent_name, std::shared_ptr<AgentApi> agent_handle) {
    std::lock_guard lock{agents_lock};
    auto existing = std::find_if(agents.begin(), agents.end(), [&](const auto& entry) { return entry.first == agent_name; });
    if (existing != agents.end())
        existing->second = std::move(agent_handle);
    else
        agents.emplace_back(agent_name, std::move(agent_handle));
    log_->info("Registered new agent: {}", agent_name);
}

awaitable<std::shared_ptr<AgentApi>> HttpService::_get_agent(std::string agent_name) {
    std::shared_ptr<AgentApi> found;
    {
        std::lock_guard lock{agents_lock};
        for (const auto& [name, agent] : agents)
            if (name == agent_name) found = agent;
    }
    if (!found) {
        log_->warn("Agent not found: {}", agent_name);
        throw std::runtime_error(fmt::format("Agent {} not registered", agent_name));
    }
    co_return found;
}

awaitable<void> HttpService::run() {
    const bool may_run = co_await _check_singleton();
    if (!may_run) co_return;
    co_await _create_server_info_file();
    // Only one instance runs: what the recorded server groups still hold was left by a dead one.
    proc::set_server_group_dir(instance_dir / "server-groups", *log_);
    proc::end_leftover_server_groups(*log_);
    if (auto cgroup = proc::delegated_cgroup()) {
        log_->debug("Servers get cgroups of their own under {}", cgroup->string());
        proc::set_server_cgroup_root(std::move(cgroup));
    }
    if (stop_requested_) co_return;

    http::ServerOptions options;
    options.port = static_cast<unsigned short>(port);
    options.log = log_;
    options.access_log = log::get("http");
    auto executor = co_await asio::this_coro::executor;
    server = std::make_shared<http::HttpServer>(executor, app, std::move(options));
    log_->info("agent-mcp-server running on 127.0.0.1:{}, PID: {}", port, ::getpid());
    server->listen();
    // With port 0 the system chose the port; the assistant can only find what the file says.
    if (server->port() != port) {
        port = server->port();
        co_await _create_server_info_file();
    }
    co_await server->serve();
}

void HttpService::stop() {
    stop_requested_ = true;
    if (server) server->request_stop();
}

void HttpService::terminate() {
    stop_requested_ = true;
    if (server) server->terminate();
}

awaitable<http::Response> HttpService::answer(const AgentRoute& route, AgentCall call) {
    std::shared_ptr<AgentApi> agent;
    std::string failure;
    try {
        agent = co_await _get_agent(call.agent_name);
    } catch (...) {
        failure = current_message();
    }
    if (!agent) {
        log_->warn("{}{}", route.lookup_failure_line, failure);
        co_return http::detail_response(Status::bad_request, failure);
    }

    std::exception_ptr work_failure;
    try {
        const json document = co_await call.work(*agent);
        if (route.logs_result && log_->should_log(spdlog::level::debug)) {
            const std::optional<json> spelled = with_result_spelled_out(document);
            log_->debug("Tool call result: {}", log::cut(indented_text(spelled ? *spelled : document)));
        }
        // A document of many megabytes (a large tool result) is written off the loop thread,
        // which would otherwise stop answering anyone meanwhile.
        auto respond = [&document] { return http::json_text_response(Status::ok, answer_body(document)); };
        if (!holds_large_text(document)) co_return respond();
        co_return co_await run_off_loop(std::move(respond));
    } catch (const CallRefusal& refusal) {
        log_->warn("{}{}", route.work_failure_line, refusal.what());
        co_return http::json_response(static_cast<Status>(refusal.status()), json{{"detail", refusal.detail()}});
    } catch (...) {
        failure = current_message();
        work_failure = std::current_exception();
    }
    // A request whose client went away, or that the service's interrupt ended, has nobody to
    // answer: that is no error of the work.
    co_await pass_on_cancellation(work_failure);
    log_->error("{}{}", route.work_failure_line, failure);
    co_return http::detail_response(Status::internal_server_error, failure);
}

void HttpService::setup_routes() {
    app.add(Verb::get, "/ping", [this](const http::Request&) -> awaitable<http::Response> {
        log_->debug("Received ping request Thread ID: {})", current_thread_id());
        co_return status_message("pong");
    });

    app.add(Verb::post, "/shutdown", [this](const http::Request&) -> awaitable<http::Response> {
        log_->info("Received shutdown request (Thread ID: {})", current_thread_id());
        co_await _shutdown_server();
        co_return status_message("Server is shutting down");
    });

    for (const AgentRoute& route : agent_routes()) {
        app.add(Verb::post, route.path, [this, &route](const http::Request& request) -> awaitable<http::Response> {
            http::JsonBody body = co_await http::JsonBody::read(request);
            std::optional<AgentCall> call = route.read(body, *log_);
            if (!call) co_return body.rejection();
            auto response = co_await answer(route, std::move(*call));
            co_return response;
        });
    }
}

awaitable<void> HttpService::_shutdown_server() {
    try {
        auto executor = co_await asio::this_coro::executor;
        log_->info("Starting graceful shutdown...");
        std::vector<std::pair<std::string, std::shared_ptr<AgentApi>>> snapshot;
        {
            std::lock_guard lock{agents_lock};
            snapshot = agents;
        }
        for (const auto& [agent_name, agent] : snapshot) {
            log_->info("Cleaning up agent: {}", agent_name);
            std::string failure;
            bool failed = false;
            try {
                co_await agent->cleanup();
            } catch (...) {
                failed = true;
                failure = current_message();
            }
            if (failed) log_->error("Error cleaning up agent {}: {}", agent_name, failure);
        }
        // Daemons that servers left behind came back to us (we are their subreaper).
        co_await proc::end_adopted_children(*log_, std::chrono::seconds(1));

        std::error_code error;
        std::filesystem::remove(server_info_file(), error);
        if (error) log_->error("Error removing server info file: {}", error.message());

        if (server) {
            server->request_stop();
            log_->info("Server shutdown initiated");
            asio::co_spawn(executor, force_shutdown_with_timeout(server, shutdown_watchdog_limit), asio::detached);
        }
    } catch (...) {
        log_->error("Error during shutdown: {}", current_message());
        ::_exit(1);
    }
}

awaitable<void> HttpService::force_shutdown_with_timeout(std::shared_ptr<http::HttpServer> server,
                                                         std::chrono::seconds timeout) {
    return shutdown_watchdog(std::move(server), timeout);
}

}  // namespace qel
