// The answer of a tool call, made from the tools/call result a server sent.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace qel {

// {"tool", "isError", "result"}; with `full`, then "content" (the items as the server sent them) and
// "structuredContent" (when the server sent one).
//
// "result" is text for the model: every item in order, joined with a newline; a text item and an
// embedded text resource give their text, a resource link "[resource_link: {name}, {uri}]", an
// image, audio or embedded binary resource "[{type}: {mimeType}, {size} bytes]", any other item
// "[{type}]". Without content items it is the compact JSON of "structuredContent", or null.
//
// `result` is taken apart and nothing of it is copied: without `full` its texts are moved into
// "result"; with `full` they stay in their items, and "result" only marks where answer_body writes
// them joined (the answer would hold each text twice otherwise, and a body of a large text
// already holds it twice).
json tool_call_document(const std::string& tool_name, json result, bool full);

// The body of any answer: its compact JSON (http::dump_compact), a full tool call answer's
// "result" written as its items' texts joined.
std::string answer_body(const json& document);

// A full tool call answer with its "result" joined as a value, for what shows the document
// itself (the log); nullopt for any other document, which shows as it is.
std::optional<json> with_result_spelled_out(const json& document);

}  // namespace qel
