// How an entry's "oauth" member is read, and the words of a failure that asks for a login.
#include <stdexcept>

#include <fmt/format.h>

#include "client/oauth_client.hpp"
#include "platform/ascii.hpp"

namespace qel::oauth {

bool says_needs_authorization(std::string_view message) {
    return message.find(needs_authorization_words) != std::string_view::npos;
}

std::optional<ServerSettings> read_oauth_settings(const std::string& name, const json& entry,
                                                  const EnvironmentLookup& environment) {
    if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object())
        for (const auto& [header, value] : headers->items())
            if (ascii_lower(header) == "authorization") return std::nullopt;
    const char* url_key = remote_url_key(entry);
    if (url_key == nullptr || !entry[url_key].is_string()) return std::nullopt;
    std::string url = entry[url_key].get<std::string>();
    // A user name and password in the URL travel as Basic credentials: the entry authorizes itself.
    std::string without_user_info = url;
    if (mcp::take_user_info(without_user_info)) return std::nullopt;
    auto parsed = mcp::parse_http_url(url);
    if (!parsed) return std::nullopt;
    ServerSettings settings;
    settings.name = name;
    settings.url = std::move(url);
    settings.parsed = *parsed;
    auto oauth = entry.find("oauth");
    if (oauth == entry.end() || oauth->is_null()) return settings;
    if (!oauth->is_object())
        throw std::runtime_error(
            fmt::format("The \"oauth\" member of the server entry must be an object, not {}", oauth->type_name()));
    settings.configured = true;
    auto text = [&](const char* member) -> std::optional<std::string> {
        auto found = oauth->find(member);
        if (found == oauth->end() || found->is_null()) return std::nullopt;
        if (!found->is_string())
            throw std::runtime_error(fmt::format("The \"oauth.{}\" member of the server entry must be a string", member));
        return expand_variables(found->get<std::string>(), member, environment, fmt::format("\"oauth.{}\"", member));
    };
    settings.client_id = text("clientId");
    settings.client_secret = text("clientSecret");
    settings.client_metadata_url = text("clientMetadataUrl");
    if (settings.client_metadata_url) {
        auto document = mcp::parse_http_url(*settings.client_metadata_url);
        if (!document || !document->tls() || document->target == "/")
            throw std::runtime_error(
                "The \"oauth.clientMetadataUrl\" member of the server entry must be an https URL with a path");
    }
    if (auto scopes = oauth->find("scopes"); scopes != oauth->end() && !scopes->is_null()) {
        if (!scopes->is_array())
            throw std::runtime_error("The \"oauth.scopes\" member of the server entry must be a list of strings");
        for (const auto& scope : *scopes) {
            if (!scope.is_string() || scope.get<std::string>().find_first_of(" \"\\") != std::string::npos ||
                scope.get<std::string>().empty())
                throw std::runtime_error("The \"oauth.scopes\" member of the server entry must be a list of scope names");
            settings.scopes.push_back(scope.get<std::string>());
        }
    }
    if (auto port = oauth->find("callbackPort"); port != oauth->end() && !port->is_null()) {
        if (!port->is_number_integer() || *port < 0 || *port > 65535)
            throw std::runtime_error("The \"oauth.callbackPort\" member of the server entry must be a port number");
        settings.callback_port = static_cast<std::uint16_t>(port->get<int>());
    }
    return settings;
}

}  // namespace qel::oauth
