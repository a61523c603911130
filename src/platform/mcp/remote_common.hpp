// What the two remote transports (SSE and Streamable HTTP) share: how they name themselves, how
// much of a refusal they read and quote, and the queue of what they hand to the session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/async_queue.hpp"
#include "platform/mcp/message.hpp"

namespace qel::mcp::remote {

inline constexpr std::string_view user_agent = "qel-aiagent-mcp";
// Enough of an error answer's body to explain it; the rest is not read.
inline constexpr std::size_t error_body_limit = 64 * 1024;
inline constexpr std::size_t error_detail_chars = 200;

// A hostile server's text may be huge or span lines: at most error_detail_chars of it, on one line.
std::string excerpt(std::string_view text);

// The server ended the body or dropped the connection: the conversation is over, not broken.
bool is_end_of_stream(const boost::system::error_code& ec);

// The media type of a Content-Type value: lower case, without parameters or blanks.
std::string media_type(std::string_view content_type);

// One item for the session: a message, the end of the conversation, or its failure.
struct Inbound {
    enum class Kind { message, end, failure };
    Kind kind;
    std::string reason;  // a failure's
    IncomingMessage message = {};
};

// The next message; nullopt at the end or once `closed` is set. The end and a failure stay in the
// queue, so that every later call sees them too; a failure is thrown as TransportError.
awaitable<std::optional<IncomingMessage>> next_message(AsyncQueue<Inbound>& inbox, const bool& closed);

// The messages of one text from the server, decoded (off the loop when large), into `inbox`.
awaitable<void> deliver_text(AsyncQueue<Inbound>& inbox, std::string text);

}  // namespace qel::mcp::remote
