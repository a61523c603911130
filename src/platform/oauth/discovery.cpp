#include "platform/oauth/discovery.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace qel::oauth {
namespace {

// The path of a URL without its query, with trailing slashes removed ("" for the root).
std::string bare_path(const HttpUrl& url) {
    std::string path = url.target.substr(0, url.target.find('?'));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::vector<std::string> protected_resource_metadata_urls(const HttpUrl& server) {
    const std::string origin = server.scheme + "://" + server.authority();
    const std::string path = bare_path(server);
    std::vector<std::string> urls;
    if (!path.empty()) urls.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    urls.push_back(origin + "/.well-known/oauth-protected-resource");
    return urls;
}

std::vector<std::string> authorization_server_metadata_urls(const HttpUrl& issuer) {
    const std::string origin = issuer.scheme + "://" + issuer.authority();
    const std::string path = bare_path(issuer);
    if (path.empty())
        return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
    return {origin + "/.well-known/oauth-authorization-server" + path,
            origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration"};
}

std::string canonical_resource(const HttpUrl& server) {
    std::string text = server.str();
    const std::string origin = server.scheme + "://" + server.authority();
    if (text == origin + "/") text.pop_back();
    return text;
}

bool resource_matches(std::string_view resource, const HttpUrl& server) {
    auto claimed = mcp::parse_http_url(resource);
    if (!claimed || !mcp::same_origin(*claimed, server)) return false;
    const std::string claimed_path = bare_path(*claimed) + "/";
    const std::string server_path = bare_path(server) + "/";
    return server_path.compare(0, claimed_path.size(), claimed_path) == 0;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

bool endpoint_allowed(const HttpUrl& url) { return url.tls() || is_loopback_host(url.host); }

std::optional<std::string> check_response_issuer(bool advertised, const std::optional<std::string>& iss,
                                                 const std::string& expected_issuer) {
    if (iss) {
        if (*iss != expected_issuer)
            return fmt::format("the authorization response came from another issuer than {}", expected_issuer);
        return std::nullopt;
    }
    if (advertised)
        return fmt::format("the authorization response lacks the iss parameter that {} promises", expected_issuer);
    return std::nullopt;
}

std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> scopes;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) {
            std::string scope(text.substr(at, end - at));
            if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(std::move(scope));
        }
        at = end + 1;
    }
    return scopes;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
    std::string text;
    for (const auto& scope : scopes) {
        if (!text.empty()) text.push_back(' ');
        text += scope;
    }
    return text;
}

std::vector<std::string> scope_union(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out = a;
    for (const auto& scope : b)
        if (std::find(out.begin(), out.end(), scope) == out.end()) out.push_back(scope);
    return out;
}

bool scopes_cover(const std::vector<std::string>& granted, const std::vector<std::string>& wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& scope) {
        return std::find(granted.begin(), granted.end(), scope) != granted.end();
    });
}

std::vector<std::string> choose_scopes(const ScopeSources& sources) {
    std::vector<std::string> scopes;
    if (!sources.configured.empty())
        scopes = sources.configured;
    else if (sources.challenge && !split_scopes(*sources.challenge).empty())
        scopes = split_scopes(*sources.challenge);
    else if (sources.resource_supported)
        scopes = *sources.resource_supported;
    const bool offline = sources.server_supported &&
                         std::find(sources.server_supported->begin(), sources.server_supported->end(),
                                   "offline_access") != sources.server_supported->end();
    auto listed = std::find(scopes.begin(), scopes.end(), "offline_access");
    if (!offline && listed != scopes.end()) scopes.erase(listed);
    if (offline && listed == scopes.end() && !scopes.empty()) scopes.push_back("offline_access");
    return scopes;
}

}  // namespace qel::oauth
