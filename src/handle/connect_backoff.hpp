// Servers whose connect failed lately. A server that cannot start (an installer without network,
// a program that prints something other than MCP) would otherwise cost a whole connect, up to the
// connect limit, on every request that names it; instead its last failure is answered at once
// until a waiting time has passed, and that time doubles with every further failure.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace qel {

class ConnectBackoff {
   public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds first_wait{10};
    static constexpr std::chrono::seconds longest_wait{300};

    // The remembered failure, with how long ago it was seen and when the server is tried again,
    // while the server waits; std::nullopt when it may be connected.
    std::optional<std::string> refusal(const std::string& server_name, Clock::time_point now = Clock::now()) const;

    // A connect failed: wait first_wait, or twice the last wait (at most longest_wait) when the
    // server had failed before.
    void failed(const std::string& server_name, std::string message, Clock::time_point now = Clock::now());

    // A connect succeeded, or the user or the configuration asks for a fresh try.
    void forget(const std::string& server_name) { failures_.erase(server_name); }

   private:
    struct Failure {
        std::string message;
        Clock::time_point seen;
        Clock::duration wait;
    };
    std::map<std::string, Failure> failures_;
};

}  // namespace qel
