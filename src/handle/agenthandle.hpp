// The agent that the HTTP service drives: one asynchronous lock per configured server, lazy
// start of servers on first use, listings, queries, tool calls, reconfiguration and cleanup.
//
// Everything done to one server (connect, ping, tool call, start, stop, reconfiguration, cleanup)
// runs under that server's lock, so work on one server is serialised while different servers
// proceed side by side. Every operation runs on the one event-loop thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "agent/baseagent.hpp"
#include "handle/connect_backoff.hpp"
#include "handle/agent_api.hpp"
#include "platform/async/async_mutex.hpp"

namespace qel {

class AgentHandle : public BaseAgent, public AgentApi {
   public:
    // `executor` is the event loop's: the server locks live there.
    explicit AgentHandle(asio::any_io_executor executor);

    // This agent's configuration directories; the base agent has none.
    std::vector<std::string> server_config_dir() override;

    // Replaces the server table with a scan (through the scan_servers override) and gives every
    // new name a lock; existing locks stay.
    void load_servers(const ConfigDirs& config_dirs);

    // {"servers": [names in table order]}; takes no lock and starts nothing.
    awaitable<json> get_servers() override;

    // Makes sure the server has a working client: pings an existing one (within the ping limit)
    // and replaces it when the ping fails, or connects a new one. With `only_tools`, a client that
    // holds tools is taken as it is. The caller holds the server's lock. Throws with a message
    // when the server is not configured or cannot be connected.
    awaitable<void> ensure_client_started(std::string server_name, bool only_tools = false);

    // The host's start and stop under the server's lock; throw "server {name} not
    // found." for a name without lock.
    awaitable<json> start_server(std::string server_name) override;
    awaitable<json> stop_server(std::string server_name) override;

    // {"servers": [descriptions]}: a text names one server (empty: all), a list names several.
    awaitable<json> query_server(ServerNames server_names) override;
    awaitable<json> query_server_in(ServerNames server_names, FunctionFormat format) override;
    awaitable<json> query_all_servers(FunctionFormat format = {});
    // {"server": name, "tools": [function descriptions]}.
    awaitable<json> get_tools(std::string server_name) override;
    awaitable<json> get_tools_in(std::string server_name, FunctionFormat format) override;
    // The answer of tool_call_document (tool_result.hpp). `tool_name` is "{server}.{tool}", where the
    // server is the longest configured name followed by a full stop, or a safe name of the tool
    // (function_names.hpp), which holds no full stop.
    awaitable<json> call_tool(std::string tool_name, json params) override;
    awaitable<json> call_tool_with(std::string tool_name, json params, CallOptions options) override;
    // (server, tool) of a qualified tool name as call_tool reads it; nullopt without a full stop.
    std::optional<std::pair<std::string, std::string>> split_tool_name(const std::string& tool_name) const;

    // Re-reads the configuration and applies removals, then additions, then changes.
    awaitable<json> sync_servers(std::vector<std::string> config_dirs) override;

    // The OAuth login of a configured remote server (without its lock: the user may take minutes
    // in the browser), and forgetting it.
    awaitable<json> authorize_server(std::string server_name) override;
    awaitable<json> deauthorize_server(std::string server_name) override;

    // Cleans every client up under its server's lock and forgets servers and locks.
    awaitable<void> cleanup() override;

    std::map<std::string, std::shared_ptr<AsyncMutex>> server_locks;

   protected:
    // The scan of a sync; an agent whose scan may have to wait (for a busy settings database)
    // waits here, without holding up the loop.
    virtual awaitable<ServerTable> scan_for_sync(ConfigDirs config_dirs) { co_return scan_servers(config_dirs); }

   private:
    // The server's lock, or null. Callers keep the returned copy alive across their wait and hold:
    // a sync may drop the table's entry meanwhile.
    std::shared_ptr<AsyncMutex> lock_of(const std::string& server_name) const;
    // One element of a query: the ready or the failed shape.
    awaitable<json> describe_server(std::string server_name, std::shared_ptr<AsyncMutex> lock, FunctionFormat format);
    awaitable<json> describe_servers(std::vector<std::string> names, bool skip_unconfigured, FunctionFormat format);
    // Lists the tools of the server's client again when the server announced a change (under the
    // server's lock, after ensure_client_started); a failure passes on.
    awaitable<void> refresh_changed_tools(const std::string& server_name);
    // The configured server whose safe names begin with the name's server part; throws when none
    // or several do.
    std::string server_of_safe_name(const std::string& tool_name) const;
    // The tool of the server's client whose safe name it is (a name that no listed tool has, but
    // that a tool of that very name would have, is taken as that name); throws otherwise.
    std::string tool_of_safe_name(const std::string& server_name, const std::string& tool_name) const;
    // Cleans the server's client up (if any) and drops it from the client table; for a sync.
    awaitable<void> close_client_for_sync(std::string server_name, const char* reason);

    // A tool call in progress, which a stop, a removal or the shutdown ends at once rather than
    // waiting behind it for the server's lock: the server is told (notifications/cancelled) and
    // the call fails saying the server was stopped.
    struct CallInProgress {
        asio::cancellation_signal stop;
        bool stopped = false;
    };
    // Sends the tool call, ending it early when stop_calls() names its server.
    awaitable<json> call_stoppable(std::string server_name, std::shared_ptr<mcp::ClientSession> session,
                                   std::string tool, json params);
    // Ends the calls in progress on the server (on every server without a name).
    void stop_calls(const std::optional<std::string>& server_name);
    std::map<std::string, std::vector<std::shared_ptr<CallInProgress>>> calls_in_progress_;

    // Servers whose connect failed lately; a start, a stop or a sync that changes a server lets
    // it be tried again at once.
    ConnectBackoff connect_backoff_;

    asio::any_io_executor executor_;
};

}  // namespace qel
