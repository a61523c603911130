// The agent that the HTTP service drives: one asynchronous lock per configured server, lazy
// start of servers on first use, listings, queries, tool calls, reconfiguration and cleanup.
//
// The lifecycle of a server's client (connect, replacement, start, stop, reconfiguration, cleanup)
// runs under that server's lock, one at a time in arrival order, while different servers proceed
// side by side. A tool call takes the lock only to make sure a client is there, then runs on the
// session without it: any number of calls run on one session at once. A client is cleaned up or
// replaced only once no call runs on it any more (a stop, sync or shutdown cancels them first).
// Every operation runs on the one event-loop thread.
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
#include "handle/input_exchange.hpp"
#include "handle/modern_rounds.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/task_group.hpp"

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
    // One client's part of cleanup(), under its server's lock.
    awaitable<void> close_at_cleanup(std::shared_ptr<MCPClient> client);
    // Under the server's lock: a new client in the table, or the connect's failure summarised.
    awaitable<std::shared_ptr<MCPClient>> connect_new_client(std::string server_name);
    // Under the server's lock: the client that stopped answering (`why`) is cleaned up, once its
    // other calls have ended, and leaves the table.
    awaitable<void> retire_client(std::string server_name, std::shared_ptr<MCPClient> client, std::exception_ptr why);

    // A tool call in progress, which a stop, a removal or the shutdown ends at once rather than
    // waiting behind it for the server's lock: the server is told (notifications/cancelled) and
    // the call fails saying the server was stopped.
    struct CallInProgress {
        asio::cancellation_signal stop;
        bool stopped = false;
    };
    // The tool a call addresses: its own name, or for a safe name (`safe_name`) the tool that the
    // server's list shows under it once the client is there.
    struct CallTarget {
        std::string server;
        std::string tool;
        std::optional<std::string> safe_name;
    };
    // The client a call runs on, counted as running there, and the tool's own name. With
    // `ping_first`, an existing client that has to prove itself alive.
    struct ClientForCall {
        MCPClient::RunningCall call;
        bool ping_first;
        std::string tool;
    };
    // Under the server's lock: the table's client, or a new one when there is none or it is
    // `gone_client` (whose ping failed with `gone`; it is replaced).
    awaitable<ClientForCall> client_for_call(CallTarget target, std::shared_ptr<AsyncMutex> lock,
                                             std::shared_ptr<MCPClient> gone_client, std::exception_ptr gone);
    // The target of a call by the tool name the assistant gave (logged with its params); throws for
    // a name that is no tool name.
    CallTarget call_target(const std::string& tool_name, const json& params) const;
    // A server's tools/call result, and the tool's own name that it answers.
    struct ServerAnswer {
        json result;
        std::string tool;
    };
    // The call on the server's client, sent once more on a new client when the ping that went
    // with it showed the connection gone.
    // `taker`, when set, takes the server's requests for input while the call runs; `retry`
    // answers a modern server's input_required result of the call before.
    awaitable<ServerAnswer> call_on_server(CallTarget target, std::shared_ptr<AsyncMutex> lock, json params,
                                           std::optional<mcp::modern::InputRetry> retry, InputTakers::Taker taker);
    // The same, ending early when stop_calls() names its server.
    awaitable<ServerAnswer> call_stoppable(CallTarget target, std::shared_ptr<AsyncMutex> lock, json params,
                                           std::optional<mcp::modern::InputRetry> retry, InputTakers::Taker taker);
    // The same for a configured server, in one of its places for calls ("maxConcurrentCalls").
    awaitable<ServerAnswer> call_once(CallTarget target, json params, std::optional<mcp::modern::InputRetry> retry,
                                      InputTakers::Taker taker);
    // A call until its server completes it, answered with tool_call_document. A modern server's
    // input_required result is answered as a client that takes no part would (modern_rounds.hpp),
    // at most max_automatic_rounds times in a row; with `stop_at_input`, one that asks for
    // something comes back instead (`asked`), for the assistant.
    struct CallOutcome {
        std::optional<json> document;
        std::optional<InputRequired> asked;
    };
    awaitable<CallOutcome> call_in_rounds(std::string tool_name, CallTarget target, json params, bool full_result,
                                          std::optional<mcp::modern::InputRetry> retry, InputTakers::Taker taker,
                                          bool stop_at_input);

    // A call whose server's requests for input go to the assistant: it runs as a task of its own
    // (in input_calls_), and each /call_tool round waits for its next answer there. Between rounds
    // the call is held under a token of its own (held_calls_) for at most input_hold_limit().
    awaitable<json> call_taking_input(std::string tool_name, json params, CallOptions options);
    // The next round's answer: the call's document, or the server's requests under a new token.
    // A waiter that is cancelled while the call runs cancels the call.
    awaitable<json> next_input_round(std::shared_ptr<InputExchange> exchange);
    // The assistant's answers to a held round; throws CallRefusal for a token, call or answer
    // that does not fit.
    awaitable<json> resume_held_call(std::string tool_name, json params, CallOptions options);
    void hold_expired(const std::string& token);
    struct HeldCall {
        std::shared_ptr<InputExchange> exchange;
        std::shared_ptr<asio::steady_timer> limit;
    };
    std::map<std::string, HeldCall> held_calls_;
    TaskGroup input_calls_;
    // A modern server's requests for input, held for the assistant under a token of its own (beside
    // those of held_calls_) for at most input_hold_limit(): nothing runs at the server meanwhile.
    // The answers are checked here, before the server sees them: that needs the requests.
    struct HeldRound {
        std::string tool_name;  // as the assistant named the tool
        json params;
        bool full_result = false;
        InputRequired asked;
        std::shared_ptr<asio::steady_timer> limit;
        bool stopped = false;  // its server was stopped meanwhile: the next round fails saying so
    };
    std::map<std::string, HeldRound> held_rounds_;
    // Holds the round and answers with its requests under a new token.
    json hold_round(std::string tool_name, json params, bool full_result, InputRequired asked);
    // The assistant's answers to a held round: the call is sent again with them; throws CallRefusal
    // for a call or answer that does not fit.
    awaitable<json> resume_held_round(std::string tool_name, json params, CallOptions options);
    void round_expired(const std::string& token);
    // Marks the held rounds of the server (of every server without a name) stopped.
    void stop_held_rounds(const std::optional<std::string>& server_name);
    // The places for calls of a server with "maxConcurrentCalls", or null; throws when the member
    // is not a positive integer.
    std::shared_ptr<AsyncSemaphore> call_places(const std::string& server_name);
    std::map<std::string, std::shared_ptr<AsyncSemaphore>> call_places_;
    // Ends the calls in progress on the server (on every server without a name).
    void stop_calls(const std::optional<std::string>& server_name);
    std::map<std::string, std::vector<std::shared_ptr<CallInProgress>>> calls_in_progress_;

    // Servers whose connect failed lately; a start, a stop or a sync that changes a server lets
    // it be tried again at once.
    ConnectBackoff connect_backoff_;

    asio::any_io_executor executor_;
};

}  // namespace qel
