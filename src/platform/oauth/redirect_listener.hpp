// The loopback end of the browser round trip (RFC 8252 section 7.3): a listener on 127.0.0.1
// that takes the authorization server's redirect, and the launch of the user's browser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/oauth/encoding.hpp"

namespace qel::oauth {

class RedirectListener {
   public:
    // Listens on 127.0.0.1:`port` (0: a port the system chooses). Throws std::runtime_error when
    // the port cannot be had.
    RedirectListener(const asio::any_io_executor& executor, std::uint16_t port);
    ~RedirectListener();

    std::string redirect_uri() const;

    // The query of the first request to the redirect path whose `state` is `expected_state` and
    // that comes from a process of this user; every other request is answered with an error page
    // and changes nothing. Honours terminal cancellation (the caller's time limit).
    awaitable<FormFields> wait(std::string expected_state);

   private:
    struct State;
    std::shared_ptr<State> state_;
};

// Opens `url` in the user's browser: the first program of the colon-separated BROWSER list, else
// xdg-open; the URL is its only argument, no shell is involved, and nothing of ours is
// inherited but the environment. Throws std::runtime_error when the program cannot be started.
void open_in_browser(const std::string& url);

}  // namespace qel::oauth
