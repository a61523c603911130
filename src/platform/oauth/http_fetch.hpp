// One HTTP request to an OAuth endpoint (metadata, registration, token): a connection of its own,
// a time limit, a bounded body, no redirects followed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::oauth {

struct FetchReply {
    unsigned status = 0;
    std::string content_type;  // media type, lower case
    std::string body;
    // The body as a JSON object; a discarded value when it is not one.
    json object() const;
};

struct FetchRequest {
    std::string method = "GET";
    mcp::HttpUrl url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;  // with a body
};

// Throws std::runtime_error naming the URL for network failures, a time-out or an oversize answer.
// Honours terminal cancellation.
awaitable<FetchReply> fetch(FetchRequest request, std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

}  // namespace qel::oauth
