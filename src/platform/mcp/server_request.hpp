// A request that the server sends to us while it works (elicitation/create, sampling/createMessage,
// roots/list): only the assistant can answer it, so the session hands it on and the taker answers
// it, now or much later.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/json.hpp"

namespace qel::mcp {

// What a client that takes no such request answers (MCP 2025-11-25): an elicitation is declined,
// the others get a JSON-RPC error with this code (the one the MCP specification's examples use
// for a request the user refused).
json declined_elicitation();
inline constexpr int request_refused = -1;

class ServerRequest {
   public:
    // `send` writes one reply (a whole JSON-RPC message) to the server; it is dropped unused when
    // the request is answered otherwise.
    using Send = std::function<void(json reply)>;
    ServerRequest(json id, std::string method, json params, Send send);
    // One dropped without an answer is refused (refuse_unanswered()).
    ~ServerRequest();
    ServerRequest(const ServerRequest&) = delete;
    ServerRequest& operator=(const ServerRequest&) = delete;

    const std::string& method() const { return method_; }
    const json& params() const { return params_; }

    // Each answers once; later calls do nothing.
    void answer(json result);
    void fail(int code, const std::string& message);
    // As a client that does not take the request: a declined elicitation, or for the others the
    // error "{method} refused: {why}".
    void refuse_unanswered(const std::string& why);

   private:
    json id_;
    std::string method_;
    json params_;
    Send send_;
    bool answered_ = false;
};

// Whether the session hands requests of this method on instead of answering them itself.
bool is_input_request(const std::string& method);

}  // namespace qel::mcp
