// What a connect that ran out of time can say about why: a server that never answers has often
// said something else instead (a banner on the wrong stream, a network error of its installer).
#pragma once

#include <string>
#include <string_view>

#include "platform/mcp/session.hpp"

namespace qel {

// "no answer to {method}", then what the server wrote instead, when it wrote anything: its first
// line that was not JSON and its last line of standard error.
std::string no_answer_reason(const mcp::ClientSession& session, std::string_view method);

}  // namespace qel
