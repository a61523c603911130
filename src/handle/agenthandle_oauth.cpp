// The OAuth routes of the agent handle: they find the server's entry and leave the rest to the
// process's OAuth client.
#include <cstdlib>

#include <fmt/format.h>

#include "client/oauth_client.hpp"
#include "handle/agenthandle.hpp"

namespace qel {
namespace {

// The entry's OAuth settings, or the result record that says why there are none.
std::variant<oauth::ServerSettings, json> settings_for(const ServerTable& servers, const std::string& server_name) {
    auto failure = [](std::string message) { return json{{"success", false}, {"error", std::move(message)}}; };
    auto found = servers.find(server_name);
    if (found == servers.end()) return failure(fmt::format("server {} not found", server_name));
    const json& entry = found->second;
    if (!entry.is_object() || remote_url_key(entry) == nullptr)
        return failure(fmt::format("Server {} is not a remote server: only servers reached by URL use OAuth", server_name));
    try {
        auto settings = oauth::read_oauth_settings(server_name, entry, [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (!value) return std::nullopt;
            return std::string(value);
        });
        if (!settings)
            return failure(fmt::format(
                "Server {} does not use OAuth: its entry sets the Authorization header itself, or its URL is not http(s)",
                server_name));
        return std::move(*settings);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace

awaitable<json> AgentHandle::authorize_server(std::string server_name) {
    auto settings = settings_for(servers, server_name);
    if (auto* refusal = std::get_if<json>(&settings)) co_return std::move(*refusal);
    json outcome = co_await oauth::OAuthClient::instance().authorize(std::get<oauth::ServerSettings>(std::move(settings)));
    // A connect that failed for want of a login is tried again at once with the new tokens.
    if (outcome.value("success", false)) connect_backoff_.forget(server_name);
    co_return outcome;
}

awaitable<json> AgentHandle::deauthorize_server(std::string server_name) {
    auto settings = settings_for(servers, server_name);
    if (auto* refusal = std::get_if<json>(&settings)) co_return std::move(*refusal);
    json outcome = co_await oauth::OAuthClient::instance().deauthorize(std::get<oauth::ServerSettings>(std::move(settings)));
    connect_backoff_.forget(server_name);
    co_return outcome;
}

}  // namespace qel
