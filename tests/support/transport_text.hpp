// Transports driven by text in tests: the messages a test writes out, and what it received as text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::test {

// Our message written out by a test, with the facts the session would give the transport (the
// text is sent as it is; a text that is not one JSON-RPC message goes as a notification).
mcp::OutgoingMessage outgoing(std::string text);

// A received message as text: the JSON written compactly, or the line itself when it could not be
// read (as far as a log preview keeps it).
std::string text_of(const mcp::IncomingMessage& message);

// The next message as text_of() gives it; nullopt at the end.
awaitable<std::optional<std::string>> receive_text(mcp::Transport& transport);

}  // namespace qel::test
