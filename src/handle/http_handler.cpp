#include "handle/http_handler.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "handle/agenthandle.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/http/json_body.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/proc/server_groups.hpp"

namespace qel {

using http::Status;
using http::Verb;
// Routes name their agent operation first and pass it on: g++ 12 destroys a lambda that is a
// temporary of a co_await expression twice.
using WorkFn = std::function<awaitable<std::string>(AgentApi&)>;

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

}  // namespace

// Asked once per thread: every request's log line names it, and a thread keeps its id.
long current_thread_id() {
    thread_local const long id = static_cast<long>(::gettid());
    return id;
}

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

awaitable<http::Response> HttpService::agent_route(std::string agent_name, const char* lookup_failure_line,
                                                   const char* work_failure_line,
                                                   std::function<awaitable<std::string>(AgentApi&)> work,
                                                   bool log_result) {
    std::shared_ptr<AgentApi> agent;
    std::string failure;
    try {
        agent = co_await _get_agent(agent_name);
    } catch (...) {
        failure = current_message();
    }
    if (!agent) {
        log_->warn("{}{}", lookup_failure_line, failure);
        co_return http::detail_response(Status::bad_request, failure);
    }

    std::exception_ptr work_failure;
    try {
        const std::string text = co_await work(*agent);
        if (log_result) log_->debug("Tool call result: {}", log::cut(text));
        const auto respond = [&text] {
            auto parsed = http::parse_json(text);
            if (auto* error = std::get_if<http::JsonParseError>(&parsed)) throw std::runtime_error(error->message);
            return http::json_response(Status::ok, std::get<json>(parsed));
        };
        // A document of many megabytes (a large tool result) is parsed and written anew off the
        // loop thread, which would otherwise stop answering anyone meanwhile.
        if (text.size() >= offload_from_bytes) co_return co_await run_off_loop(respond);
        co_return respond();
    } catch (...) {
        failure = current_message();
        work_failure = std::current_exception();
    }
    // A request whose client went away, or that the service's interrupt ended, has nobody to
    // answer: that is no error of the work.
    co_await pass_on_cancellation(work_failure);
    log_->error("{}{}", work_failure_line, failure);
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

    app.add(Verb::post, "/list_servers", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        if (!body.valid()) co_return body.rejection();
        log_->info("Getting servers for agent: {} (Thread ID: {})", *agent_name, current_thread_id());
        WorkFn work = [](AgentApi& agent) { return agent.get_servers(); };
        auto response =
            co_await agent_route(std::move(*agent_name), "Error getting servers: ", "Error getting servers: ", std::move(work));
        co_return response;
    });

    app.add(Verb::post, "/query_server", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        auto server_names = body.text_or_texts("server_names");
        if (!body.valid()) co_return body.rejection();
        log_->info("Querying servers for agent: {}, servers: {} (Thread ID: {})", *agent_name,
                   log::cut(names_text(*server_names)), current_thread_id());
        // Our own agent hands the document over as a value: a large query spent most of its time
        // writing the indented text and parsing it again. Other agents go the way of text.
        std::shared_ptr<AgentApi> agent;
        std::string failure;
        try {
            agent = co_await _get_agent(*agent_name);
        } catch (...) {
            failure = current_message();
        }
        if (!agent) {
            log_->warn("Error querying servers: {}", failure);
            co_return http::detail_response(Status::bad_request, failure);
        }
        auto* handle = dynamic_cast<AgentHandle*>(agent.get());
        if (!handle) {
            WorkFn work = [names = *server_names](AgentApi& agent) { return agent.query_server(names); };
            auto response = co_await agent_route(std::move(*agent_name), "Error querying servers: ",
                                                 "Error querying servers: ", std::move(work));
            co_return response;
        }
        try {
            const json document = co_await handle->query_server_document(std::move(*server_names));
            co_return http::json_response(Status::ok, document);
        } catch (...) {
            failure = current_message();
        }
        log_->error("Error querying servers: {}", failure);
        co_return http::detail_response(Status::internal_server_error, failure);
    });

    app.add(Verb::post, "/list_tools", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        auto server_name = body.text("server_name");
        if (!body.valid()) co_return body.rejection();
        log_->info("Listing tools for server: {}, agent {} (Thread ID: {})", *server_name, *agent_name,
                   current_thread_id());
        WorkFn work = [name = *server_name](AgentApi& agent) { return agent.get_tools(name); };
        auto response =
            co_await agent_route(std::move(*agent_name), "Error list tools: ", "Error listing tools: ", std::move(work));
        co_return response;
    });

    app.add(Verb::post, "/call_tool", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        auto tool_name = body.text("tool_name");
        auto params = body.object("params");
        if (!body.valid()) co_return body.rejection();
        log_->info("Calling tool: {} with params: {}, agent {} (Thread ID: {})", *tool_name,
                   log::cut(http::dump_compact(*params)), *agent_name, current_thread_id());
        WorkFn work = [name = *tool_name, arguments = *params](AgentApi& agent) { return agent.call_tool(name, arguments); };
        auto response =
            co_await agent_route(std::move(*agent_name), "Error call tool: ", "Error calling tool: ", std::move(work), true);
        co_return response;
    });

    app.add(Verb::post, "/start_server", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        auto server_name = body.text("server_name");
        if (!body.valid()) co_return body.rejection();
        log_->info("Starting server: {} for agent: {} (Thread ID: {})", *server_name, *agent_name,
                   current_thread_id());
        WorkFn work = [name = *server_name](AgentApi& agent) { return agent.start_server(name); };
        auto response =
            co_await agent_route(std::move(*agent_name), "Error starting server: ", "Error starting server: ", std::move(work));
        co_return response;
    });

    app.add(Verb::post, "/stop_server", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        auto server_name = body.text("server_name");
        if (!body.valid()) co_return body.rejection();
        log_->info("Stopping server: {} for agent: {} (Thread ID: {})", *server_name, *agent_name,
                   current_thread_id());
        WorkFn work = [name = *server_name](AgentApi& agent) { return agent.stop_server(name); };
        auto response =
            co_await agent_route(std::move(*agent_name), "Error Stopping server: ", "Error stopping server: ", std::move(work));
        co_return response;
    });

    app.add(Verb::post, "/sync_servers", [this](const http::Request& request) -> awaitable<http::Response> {
        http::JsonBody body(request);
        auto agent_name = body.text("agent_name");
        if (!body.valid()) co_return body.rejection();
        log_->info("Syncing servers for agent: {}, (Thread ID: {})", *agent_name, current_thread_id());
        WorkFn work = [](AgentApi& agent) { return agent.sync_servers(agent.server_config_dir()); };
        auto response =
            co_await agent_route(std::move(*agent_name), "Error syncing servers: ", "Error syncing servers: ", std::move(work));
        co_return response;
    });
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
