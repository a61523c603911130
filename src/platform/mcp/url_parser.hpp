// http and https URLs as an HTTP client needs them, and reference resolution as browsers do it.
//
// Only what a client sends over the wire survives parsing: user information (see take_user_info)
// and fragments are dropped, the host is lower-cased (an IPv6 literal is canonicalised), the port is always
// explicit and the target is path plus query with dot segments removed. Two URLs that a browser
// would give the same origin therefore compare equal field by field; the converse does not
// always hold (alternative IPv4 spellings such as "127.1" are refused as hosts), which errs on
// the safe side when origins are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::mcp {

struct HttpUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower-case name or IP literal; an IPv6 literal without brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"

    bool tls() const { return scheme == "https"; }
    bool ipv6() const { return host.find(':') != std::string::npos; }
    // host[:port] as the Host header wants it: brackets around IPv6, a default port left out.
    std::string authority() const;
    // scheme://host:port, with the port always written.
    std::string origin() const;
    // The URL as it goes over the wire.
    std::string href() const;
    // The URL for log lines and messages: query values may be keys, so they are masked.
    std::string str() const;

    friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// An absolute http or https URL; std::nullopt for anything else.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// `reference` (absolute, scheme-relative, path-absolute, path-relative, query-only or empty)
// resolved against `base`; std::nullopt when the result is not a valid http or https URL.
std::optional<HttpUrl> resolve_http_url(const HttpUrl& base, std::string_view reference);

// `text` (a URL as configured, valid or not) for log lines and messages: user information and the
// values of the query (and any fragment) replaced with "***", so that no key or password shows.
std::string redact_url(std::string_view text);

// Takes the user information out of the http(s) URL `text` ("user:password@" before the host) and
// returns it percent-decoded as "user:password" (a missing password is empty), or std::nullopt
// when there is none.
std::optional<std::string> take_user_info(std::string& text);

inline bool same_origin(const HttpUrl& a, const HttpUrl& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace qel::mcp
