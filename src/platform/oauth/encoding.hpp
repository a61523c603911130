// The small encodings an OAuth client needs: PKCE (RFC 7636), unguessable values, form bodies
// and query strings (application/x-www-form-urlencoded), and HTTP Basic credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base64.hpp"

namespace qel::oauth {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// `bytes` random bytes from the system's CSPRNG, base64url-encoded. Throws std::runtime_error
// when the generator fails.
std::string random_urlsafe(std::size_t bytes);

struct Pkce {
    std::string verifier;   // 43 characters of [A-Za-z0-9-_]
    std::string challenge;  // BASE64URL(SHA256(verifier))
};
Pkce make_pkce();
std::string s256_challenge(std::string_view verifier);

std::string form_encode(std::string_view text);
std::string form_body(const FormFields& fields);
// The fields of a query string or form body; '+' means a space. std::nullopt when a
// percent escape is broken.
std::optional<FormFields> parse_form(std::string_view text);
std::optional<std::string> form_value(const FormFields& fields, std::string_view name);

// The Authorization value for client_secret_basic (RFC 6749 section 2.3.1: both parts
// form-encoded first).
std::string basic_credentials(std::string_view client_id, std::string_view client_secret);

// Two secrets compared in time that does not depend on where they differ.
bool equal_secrets(std::string_view a, std::string_view b);

}  // namespace qel::oauth
