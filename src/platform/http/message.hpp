// Requests and responses of the HTTP server, and the two kinds of body it answers with.
#pragma once

#include <string>

#include <boost/beast/http.hpp>

#include "platform/json.hpp"

namespace qel::http {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using Status = bhttp::status;
using Verb = bhttp::verb;

// Compact JSON, UTF-8 with non-ASCII characters as they are; invalid UTF-8 that came from outside
// is replaced rather than allowed to fail the response.
std::string dump_compact(const json& document);

// A response with an application/json body.
Response json_response(Status status, const json& document);
// The same with the body already written (JsonWriter).
Response json_text_response(Status status, std::string body);

// A response with a text/plain body.
Response text_response(Status status, std::string text);

// {"detail": text}, the body of every refusal and failure the service reports itself.
Response detail_response(Status status, const std::string& detail);

}  // namespace qel::http
