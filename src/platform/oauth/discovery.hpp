// The pure rules of the MCP authorization flow (MCP 2025-11-25 "Authorization"): where the
// metadata documents are looked for, which of their claims are believed, which scopes are asked
// for, which endpoints may be talked to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mcp/url_parser.hpp"

namespace qel::oauth {

using mcp::HttpUrl;

// Protected resource metadata (RFC 9728 section 3.1) for a server without a usable
// `resource_metadata` in its challenge: the path-based well-known URL first, then the root one.
std::vector<std::string> protected_resource_metadata_urls(const HttpUrl& server);

// Authorization server metadata for an issuer: RFC 8414 then OpenID Connect Discovery, for an
// issuer with a path in the three places the MCP specification lists, else the two root ones.
std::vector<std::string> authorization_server_metadata_urls(const HttpUrl& issuer);

// The server's URL as a resource indicator (RFC 8707): no fragment, lower-case scheme and host,
// no trailing slash on an empty path.
std::string canonical_resource(const HttpUrl& server);

// Whether metadata naming `resource` may speak for the server at `server`: the same origin, and
// the server's path at or below the resource's path.
bool resource_matches(std::string_view resource, const HttpUrl& server);

// 127.0.0.0/8, ::1 and "localhost": where plain http is acceptable.
bool is_loopback_host(std::string_view host);

// An endpoint we may send credentials to: https, or http on a loopback host.
bool endpoint_allowed(const HttpUrl& url);

// The `iss` parameter of an authorization response (RFC 9207): a message saying why the response
// is refused, or std::nullopt when it is accepted. `advertised` is the metadata's
// authorization_response_iss_parameter_supported.
std::optional<std::string> check_response_issuer(bool advertised, const std::optional<std::string>& iss,
                                                 const std::string& expected_issuer);

std::vector<std::string> split_scopes(std::string_view text);
std::string join_scopes(const std::vector<std::string>& scopes);
// `a` followed by the scopes of `b` that `a` lacks.
std::vector<std::string> scope_union(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool scopes_cover(const std::vector<std::string>& granted, const std::vector<std::string>& wanted);

struct ScopeSources {
    std::vector<std::string> configured;                     // the entry's own list
    std::optional<std::string> challenge;                    // the challenge's scope
    std::optional<std::vector<std::string>> resource_supported;  // the resource metadata's scopes_supported
    std::optional<std::vector<std::string>> server_supported;    // the authorization server's scopes_supported
};

// The scopes to ask for: the entry's list, else the challenge's, else all the resource supports,
// else none; offline_access added when the authorization server lists it (so that a refresh token
// is issued), never otherwise.
std::vector<std::string> choose_scopes(const ScopeSources& sources);

}  // namespace qel::oauth
