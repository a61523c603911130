// A small blocking HTTP client (libcurl) for talking to the service under test.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace qel::test {

// Extra request headers; an empty value removes a header curl would add by itself
// (e.g. {"Content-Type", ""} sends a body without Content-Type).
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
    long status = 0;      // 0: no response at all (see error)
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string error;    // curl's message when status is 0

    // The body parsed with member order kept; fails the test (and returns null) when it is not JSON.
    json json_body() const;
    // A header's value, "" when absent (name in any case).
    std::string header(const std::string& name) const;
};

class HttpClient {
   public:
    explicit HttpClient(int port, std::string host = "127.0.0.1") : port_(port), host_(std::move(host)) {}

    HttpResult get(const std::string& path, const Headers& headers = {}) const;
    // POST with Content-Type: application/json.
    HttpResult post_json(const std::string& path, const std::string& body, const Headers& headers = {}) const;
    HttpResult post_json(const std::string& path, const json& body, const Headers& headers = {}) const;
    // Any method, body (may be empty) and headers, as given.
    HttpResult request(const std::string& method, const std::string& path, const std::string& body,
                       const Headers& headers = {}) const;

    // Per request; generous, since a tool call may start a server first.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);

   private:
    int port_;
    std::string host_;
};

}  // namespace qel::test
