// The OAuth side of remote servers (MCP 2025-11-25 "Authorization"): what an entry's "oauth"
// member says, the browser round trip that logs the user in, and the authorizer that puts the
// token on every request, renews it and says when the user must log in again.
//
// One OAuthClient serves the whole process, on the event-loop thread. Its state per server URL is
// the stored record (issuer, registration, tokens) and what the server last asked for (its
// challenge); a browser round trip is only ever started by authorize(), never by a refusal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/remote_entry.hpp"
#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/mcp/request_authorizer.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::oauth {

class TokenStore;

struct ServerSettings {
    std::string name;
    std::string url;
    mcp::HttpUrl parsed;
    bool configured = false;  // the entry has an "oauth" member
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> client_metadata_url;
    std::vector<std::string> scopes;
    std::uint16_t callback_port = 0;
};

// The OAuth settings of a remote entry; std::nullopt when the entry's own headers set
// Authorization (such a server never uses OAuth) or its URL is not http(s). Throws
// std::runtime_error naming a malformed member.
std::optional<ServerSettings> read_oauth_settings(const std::string& name, const json& entry,
                                                  const EnvironmentLookup& environment);

// The words every "log in first" failure carries.
inline constexpr std::string_view needs_authorization_words = "needs authorization";
bool says_needs_authorization(std::string_view message);

class OAuthClient {
   public:
    static OAuthClient& instance();

    // For the transport of one connection.
    std::shared_ptr<mcp::RequestAuthorizer> authorizer(ServerSettings settings, const asio::any_io_executor& executor);

    // The browser round trip: {"success": true, "message"} or {"success": false, "error"}. A
    // second call for the same server while one runs waits for it and answers the same.
    awaitable<json> authorize(ServerSettings settings);
    // Forgets the server's tokens and registration.
    awaitable<json> deauthorize(ServerSettings settings);
    // Ends every browser round trip in progress (the service is stopping): each answers that it
    // was cancelled.
    void cancel_authorizations();

    struct ServerState;

   private:
    OAuthClient();
    std::shared_ptr<ServerState> state_of(const ServerSettings& settings, const asio::any_io_executor& executor);
    std::map<std::string, std::shared_ptr<ServerState>> states_;
};

}  // namespace qel::oauth
