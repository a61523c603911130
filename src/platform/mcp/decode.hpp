// The one way a server's text becomes messages: linear-time parsing (json_parse.hpp), bounded
// nesting, repair of what the SDKs send that strict JSON refuses, and a JSON-RPC reading of each
// message of a batch.
#pragma once

#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/mcp/message.hpp"

namespace qel::mcp {

// The messages of `text` in order: one, the items of a batch, or one unreadable message that says
// why. Lone surrogate escapes and invalid UTF-8 are read as U+FFFD.
std::vector<IncomingMessage> decode_messages(const std::string& text);

// The same, decoded off the loop thread when the text is large, so that the loop keeps serving.
awaitable<std::vector<IncomingMessage>> decode_received(std::string text);

}  // namespace qel::mcp
