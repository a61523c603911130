// MCP client session: JSON-RPC 2.0 over a Transport, with the operations this service relies on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {

// A request that the server answered with a JSON-RPC error, or that could not be completed.
class McpError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
   public:
    // server_name only labels log lines.
    ClientSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport, std::string server_name);
    ~ClientSession();

    // Starts processing incoming messages. Call once, before any request.
    void start();

    // The initialisation handshake; yields the server's initialisation result.
    awaitable<json> initialize();
    // The first page of tools/list (no cursor): tool records in the server's order.
    awaitable<std::vector<json>> list_tools();
    awaitable<void> send_ping();
    // The tools/call result object ("content", "isError", ...), as the server sent it.
    awaitable<json> call_tool(const std::string& name, const json& arguments);

    // Stops processing, fails every pending request and closes the transport. Idempotent.
    awaitable<void> close();

   private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qel::mcp
