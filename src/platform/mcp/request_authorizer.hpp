// What a remote transport asks of whoever holds the server's credentials (an OAuth client): the
// Authorization header of each request, and what to do when the server refuses one.
#pragma once

#include <optional>
#include <string>

#include "platform/async/asio.hpp"

namespace qel::mcp {

class RequestAuthorizer {
   public:
    virtual ~RequestAuthorizer() = default;

    // The Authorization value for the next request (a token close to its expiry is renewed
    // first); std::nullopt to send none. Never throws.
    virtual awaitable<std::optional<std::string>> authorization() = 0;

    struct Verdict {
        // A fresh credential is there: send the same request once more (only after a 401, which
        // means that the server did not process it).
        bool retry = false;
        // Otherwise the reason the request fails with, before the transport's own words.
        std::string message;
    };
    // The server answered 401 or 403; `challenge` is its WWW-Authenticate value ("" when absent).
    // Never throws.
    virtual awaitable<Verdict> refused(unsigned status, std::string challenge) = 0;
};

}  // namespace qel::mcp
