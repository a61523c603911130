// What to tell a user whose entry names the wrong remote transport ("type": "sse" on a Streamable
// HTTP server, or the other way round): the failure alone is a bare HTTP status.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/mcp/remote_transport.hpp"

namespace qel {

// After a connect through the transport `options.kind` names has failed: asks the server the
// way an entry without "type" would (an initialize POST, then the event stream) and closes what
// that opened. The text to add to the failure when the server answers the other transport;
// std::nullopt when it answers neither (or within `limit` nothing). Honours terminal cancellation.
awaitable<std::optional<std::string>> other_transport_hint(asio::any_io_executor executor, mcp::RemoteOptions options,
                                                           std::chrono::steady_clock::duration limit);

}  // namespace qel
