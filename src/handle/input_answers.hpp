// The assistant's answers to a server's requests for input, checked before the server sees them.
//
// An elicitation form (MCP 2025-11-25) asks for a flat object of primitive properties: strings
// (with enum/oneOf choices, minLength, maxLength), numbers and integers (minimum, maximum),
// booleans, and arrays of strings chosen from items.enum or items.anyOf (minItems, maxItems).
// Fields the assistant leaves out that have a "default" are filled in (SEP-1034); content that
// does not fit the requested schema goes back to the assistant, never to the server. Formats
// ("email", "uri", "date", "date-time") are left to the server, which knows what it asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace qel {

// What is wrong with one answer, at `location` (JSON path below the answer).
struct AnswerProblem {
    json location;
    std::string message;
    std::string type;
};

// Exactly one of the three is set.
struct CheckedAnswer {
    std::optional<json> result;                          // sent to the server as the result
    std::optional<std::pair<int, std::string>> error;    // sent to the server as a JSON-RPC error
    std::vector<AnswerProblem> problems;                 // refused to the assistant
};

// The detail of the 422 answer that refuses answers with `problems` to the assistant: one
// {"loc": ["body", "input_responses", ...location], "msg", "type"} each.
json answer_problems_detail(std::vector<AnswerProblem> problems);

// `answer` is the assistant's response to the server's request `method` with `params`. Any
// request may be refused with {"error": {"message": text, "code": integer (default -1)}}.
CheckedAnswer check_answer(const std::string& method, const json& params, const json& answer);

// Why a request of the server cannot be put to the assistant (a form whose schema is not a flat
// object of primitive properties, a URL request without a URL), or nullopt when it can.
std::optional<std::string> unusable_request(const std::string& method, const json& params);

}  // namespace qel
