// What the rounds of a call taking input share, whichever era its server speaks: how long a round
// waits for the assistant, and the answer that hands the server's requests to it.
#pragma once

#include <chrono>
#include <string>

#include "platform/json.hpp"

namespace qel {

// How long a call waits for the assistant's answers between two rounds: ten minutes, or the
// seconds of QEL_INPUT_HOLD_SECONDS (read once; for tests).
std::chrono::seconds input_hold_limit();

// {"tool", "isError": false, "result": null, "input_required": {"requests", "request_state": token}}.
json input_required_document(const std::string& tool_name, json requests, const std::string& token);

}  // namespace qel
