// Where the OAuth registrations and tokens of remote servers are kept between runs: the desktop
// session's Secret Service keyring when there is one, otherwise private files under the user's
// data directory. One record per server URL: a JSON object that names the authorization server
// (issuer) it belongs to, so that nothing in it is ever presented to another one.
//
// The operations block (a keyring may take a moment to answer): call them off the event loop.
// They never log or throw the record's content.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace qel::oauth {

class TokenStore {
   public:
    virtual ~TokenStore() = default;
    // std::nullopt when nothing is stored (or what is stored cannot be read).
    virtual std::optional<json> load(const std::string& server_url) = 0;
    // Throws std::runtime_error with a message that names the store, never the record.
    virtual void save(const std::string& server_url, const json& record) = 0;
    virtual void erase(const std::string& server_url) = 0;
    // "the keyring" or the directory, for messages.
    virtual std::string where() const = 0;
};

// Files in `directory` (created 0700; records 0600, replaced atomically).
std::unique_ptr<TokenStore> make_file_store(std::string directory);

// The Secret Service through libsecret (loaded at first use, so that the service starts without
// it); nullptr when the library or the session bus's secret service is not available.
std::unique_ptr<TokenStore> make_keyring_store();

// The keyring when available, else files under $HOME/.local/share/quivon/qel-ai-agent/oauth.
// QEL_OAUTH_STORE=files skips the keyring (tests, or a user who prefers files).
std::unique_ptr<TokenStore> open_token_store(const std::string& home);

}  // namespace qel::oauth
