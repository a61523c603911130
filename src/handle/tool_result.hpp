// The answer of a tool call, made from the tools/call result a server sent.
#pragma once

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
// `result` is taken apart: without `full` its texts are moved into the answer, so a result of many
// megabytes is not copied; with `full` they are copied once, into "result".
json tool_call_document(const std::string& tool_name, json result, bool full);

}  // namespace qel
