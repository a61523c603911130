// The HTTP control service: the agent registry, the routes, the port and instance file, the orderly stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "handle/agent_api.hpp"
#include "handle/agent_routes.hpp"
#include "platform/async/asio.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/proc/process_table.hpp"

namespace qel {

class HttpService {
   public:
    // Chooses the port and installs the routes; the HTTP server starts only in run().
    HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Stores the agent under the name (a later one of the same name replaces it in place).
    void register_agent(const std::string& agent_name, std::shared_ptr<AgentApi> agent_handle);
    // Throws std::runtime_error("Agent {name} not registered") for an unknown name.
    awaitable<std::shared_ptr<AgentApi>> _get_agent(std::string agent_name);

    // Single-instance test, instance file, then serving until the HTTP server has stopped.
    // Returns at once when another instance runs. Throws when the instance file cannot be written
    // or the port cannot be listened on.
    awaitable<void> run();

    // Stop requests from outside the HTTP API (signals). stop(): like /shutdown's stop of the server,
    // without the agents' clean-up; also keeps run() from serving when it has not started yet.
    // terminate(): cancels every connection and what it runs.
    void stop();
    void terminate();

    int _find_available_port();
    awaitable<bool> _check_singleton();
    awaitable<void> _create_server_info_file();
    void setup_routes();
    // Cleans up the agents, withdraws the instance file, asks the server to stop and starts the
    // watchdog. Ends the process with status 1 on an unexpected failure.
    awaitable<void> _shutdown_server();
    // Allows the server's stop at most `timeout`; ends the process with status 1 if it takes longer.
    // Touches nothing of the service, which may be gone before the stop completes.
    static awaitable<void> force_shutdown_with_timeout(std::shared_ptr<http::HttpServer> server,
                                                       std::chrono::seconds timeout);

    // "/tmp/qel-ai-agent-{uid}/mcp/server.json" unless changed (tests).
    std::filesystem::path server_info_file() const { return instance_dir / "server.json"; }

    std::vector<std::pair<std::string, std::shared_ptr<AgentApi>>> agents;
    int port = 0;
    http::Router app;
    std::mutex agents_lock;
    std::shared_ptr<http::HttpServer> server;

    std::filesystem::path instance_dir;
    // Consulted by the single-instance test; the live /proc table unless replaced (tests).
    std::shared_ptr<const ProcessTable> processes;

   private:
    // Runs the route's operation on the named agent and answers with its document, or with the
    // failure (400 for an unknown agent, 500 for a failed operation).
    awaitable<http::Response> answer(const AgentRoute& route, AgentCall call);

    std::shared_ptr<spdlog::logger> log_;
    bool stop_requested_ = false;
};

// Pieces of the port choice and instance file, apart for testing.

struct PortSetting {
    enum class Kind { unset, valid, out_of_range, invalid };
    Kind kind = Kind::unset;
    int port = 0;
};
// AGENT_SERVER_PORT as written: base 10, surrounding white space and a sign allowed.
PortSetting parse_port_setting(const char* value);

// Draws ports until one can be bound on 127.0.0.1; throws after `attempts` failures.
int pick_free_port(const std::function<int()>& draw, int attempts);
bool can_bind_loopback(int port);

// {"ip": "127.0.0.1", "port": N, "pid": N}, exactly so.
std::string server_info_text(int port, long pid);
// "/tmp/qel-ai-agent-{uid}/mcp" for the real user id.
std::filesystem::path default_instance_dir();
// Creates the directory and its parent (owner-only) when missing, refusing existing ones that are
// symbolic links or belong to another user, and writes `text` to "server.json" without following
// a symbolic link there. Throws std::system_error on any failure.
void write_server_info_file(const std::filesystem::path& instance_dir, const std::string& text);

// The single-instance decision for the instance file at `path`: false only when it names a running
// process whose executable path contains "agent-mcp-server". Logs through `log`; never throws.
bool singleton_allows_start(const std::filesystem::path& path, const ProcessTable& processes, spdlog::logger& log);

}  // namespace qel
