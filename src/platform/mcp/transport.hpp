// A message-oriented connection to one MCP server (stdio child process or HTTP with Server-Sent Events).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/mcp/message.hpp"

namespace qel::mcp {

// A failure of the connection itself (the child died, the stream broke, a message was too large).
class TransportError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

class Transport {
   public:
    virtual ~Transport() = default;

    // The next message from the server, decoded (decode.hpp: a batch comes item by item, what
    // cannot be read as an unreadable message that says why); std::nullopt once the peer has
    // ended the conversation. Throws TransportError when the connection fails. Honours terminal
    // cancellation.
    virtual awaitable<std::optional<IncomingMessage>> receive() = 0;

    // Sends one JSON-RPC message. Throws TransportError when it cannot be delivered.
    virtual awaitable<void> send(OutgoingMessage message) = 0;

    // Ends the conversation and releases everything it holds (child processes, sockets); a
    // pending receive() then ends. Idempotent, never throws, and finishes even when the calling
    // coroutine has been cancelled.
    virtual awaitable<void> close() = 0;

    // Tells the transport how to learn whether requests are waiting for their answers: a server
    // working on a long request may stay silent meanwhile, which is then no sign of a dead stream.
    virtual void set_pending_probe(std::function<bool()> probe) { (void)probe; }
    // The protocol version the handshake settled on; transports that must repeat it on every
    // message (Streamable HTTP) remember it.
    virtual void negotiated(const std::string& /*protocol_version*/) {}
    // The modern protocol version a transport found the server to speak while it chose itself
    // (Streamable HTTP's modern probe); std::nullopt when it found an older server or did not ask.
    virtual std::optional<std::string> modern_version() const { return std::nullopt; }
    // The server's last line of standard error, for a transport that reads one (stdio).
    virtual std::optional<std::string> last_error_output() const { return std::nullopt; }
};

}  // namespace qel::mcp
