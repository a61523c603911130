// A modern server's (MCP 2026-07-28) requests for input. Such a server sends no requests during a
// call: tools/call answers with an input_required result that names them by keys of its own, and
// the call is sent again (a new request) with the answers under the same keys and the server's
// requestState. Nothing of one such exchange goes into any other request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "handle/input_answers.hpp"
#include "platform/json.hpp"
#include "platform/mcp/modern/input_retry.hpp"

namespace qel {

// How many times in a row one call is sent again with answers given without the assistant (or
// with nothing but the server's requestState): a server that keeps asking cannot keep us busy.
inline constexpr int max_automatic_rounds = 3;

// One input_required result of a call of `tool` (the server's own name) on `server`.
struct InputRequired {
    std::string server;
    std::string tool;
    json requests = json::object();             // by the server's keys: {"method", "params"}
    std::optional<std::string> request_state;   // the server's own, never looked into
};

// The result read; throws std::runtime_error naming what makes it unusable (requests that are no
// request objects of the three kinds, a requestState that is no text, neither of the two).
InputRequired read_input_required(const std::string& server, const std::string& tool, const json& result);

// Why the requests cannot be put to the assistant (a form it could not be shown), or nullopt.
std::optional<std::string> unusable_for_assistant(const InputRequired& asked);

// The retry of a client that takes no part: every elicitation is declined. Sampling and roots
// cannot be refused inside inputResponses (MCP 2026-07-28 defines none but their results), so a
// server that asks for them fails the call: throws std::runtime_error naming what it asked for.
mcp::modern::InputRetry automatic_retry(const InputRequired& asked);

// The assistant's answers to the requests, checked as those of a legacy server's requests are
// (input_answers.hpp), with the defaults of forms filled in. Exactly one of the three is set, or
// none when problems were found.
struct CheckedRound {
    std::optional<mcp::modern::InputRetry> retry;
    std::vector<AnswerProblem> problems;   // located below "input_responses"
    // The assistant refused a request ({"error": ...}): the server cannot be told, so the call
    // ends with this message.
    std::optional<std::string> refusal;
};
CheckedRound check_round(const InputRequired& asked, const json& responses);

}  // namespace qel
