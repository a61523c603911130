#include "client/oauth_client.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "client/oauth_store.hpp"
#include "platform/ascii.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/oauth/challenge.hpp"
#include "platform/oauth/discovery.hpp"
#include "platform/oauth/encoding.hpp"
#include "platform/oauth/http_fetch.hpp"
#include "platform/oauth/redirect_listener.hpp"

namespace qel::oauth {
namespace {

using system_clock = std::chrono::system_clock;

// How long the user has to log in in the browser.
constexpr auto browser_limit = std::chrono::minutes(5);
// A token this close to its expiry is renewed before it is used.
constexpr auto renew_ahead = std::chrono::seconds(60);
// Step-up authorizations for the same challenged scopes before the refusal is taken as final.
constexpr int max_step_ups = 2;

auto client_log() { return log::get("client"); }

std::string needs_authorization(const std::string& name, std::string_view why = {}) {
    return fmt::format("Server {} {}{}: POST /authorize_server with its agent_name and server_name to log in through "
                       "the browser",
                       name, needs_authorization_words, why.empty() ? "" : fmt::format(" ({})", why));
}

std::optional<std::string> text_member(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::vector<std::string>> text_list(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : *found)
        if (item.is_string()) items.push_back(item.get<std::string>());
    return items;
}

bool lists(const std::optional<std::vector<std::string>>& list, std::string_view value) {
    return list && std::find(list->begin(), list->end(), value) != list->end();
}

mcp::HttpUrl endpoint(const json& metadata, const char* member, const std::string& issuer) {
    auto text = text_member(metadata, member);
    if (!text) throw std::runtime_error(fmt::format("The metadata of the authorization server {} has no {}", issuer, member));
    auto url = mcp::parse_http_url(*text);
    if (!url || !endpoint_allowed(*url))
        throw std::runtime_error(fmt::format(
            "The {} of the authorization server {} is not an https URL (plain http is only accepted on loopback)", member,
            issuer));
    return *url;
}

TokenStore& store() {
    static std::unique_ptr<TokenStore> opened = [] {
        const char* home = std::getenv("HOME");
        return open_token_store(home ? home : "");
    }();
    return *opened;
}

// A JSON document of `urls`, the first that answers 200 with an object; std::nullopt when none does.
awaitable<std::optional<std::pair<std::string, json>>> first_document(std::vector<std::string> urls) {
    for (const auto& text : urls) {
        auto url = mcp::parse_http_url(text);
        if (!url) continue;
        FetchRequest request;
        request.url = *url;
        FetchReply reply = co_await fetch(std::move(request));
        if (reply.status == 200) {
            json document = reply.object();
            if (!document.is_discarded()) co_return std::make_pair(text, std::move(document));
        }
        client_log()->debug("OAuth discovery: {} answered HTTP {}", text, reply.status);
    }
    co_return std::nullopt;
}

struct Client {
    std::string id;
    std::optional<std::string> secret;
    std::string auth_method;  // client_secret_basic, client_secret_post or none
};

// The token endpoint's own authentication: the header or the form fields it needs.
void authenticate(const Client& client, FetchRequest& request, FormFields& form) {
    if (client.auth_method == "client_secret_basic" && client.secret) {
        request.headers.emplace_back("Authorization", basic_credentials(client.id, *client.secret));
        return;
    }
    form.emplace_back("client_id", client.id);
    if (client.auth_method == "client_secret_post" && client.secret) form.emplace_back("client_secret", *client.secret);
}

std::string choose_auth_method(const json& server_metadata, bool has_secret) {
    if (!has_secret) return "none";
    auto methods = text_list(server_metadata, "token_endpoint_auth_methods_supported");
    // RFC 8414: without the member, client_secret_basic is the default.
    if (!methods || lists(methods, "client_secret_basic")) return "client_secret_basic";
    if (lists(methods, "client_secret_post")) return "client_secret_post";
    return "client_secret_basic";
}

// The tokens of a token endpoint's answer, laid over `previous` (a refresh that brings no new
// refresh token keeps the old one, as RFC 6749 section 6 allows).
json read_tokens(const FetchReply& reply, const std::string& endpoint_text, const json& previous,
                 const std::vector<std::string>& requested) {
    json answer = reply.object();
    if (reply.status != 200 || answer.is_discarded() || !text_member(answer, "access_token")) {
        // The error code is a registered word; the description is the server's free text and stays out.
        std::string code = answer.is_discarded() ? "" : text_member(answer, "error").value_or("");
        throw std::runtime_error(fmt::format("The token endpoint {} refused the request (HTTP {}{})", endpoint_text,
                                             reply.status, code.empty() ? "" : ", " + log::cut(code, 64)));
    }
    if (auto type = text_member(answer, "token_type"); type && ascii_lower(*type) != "bearer")
        throw std::runtime_error(fmt::format("The token endpoint {} issued a {} token; only Bearer tokens are supported",
                                             endpoint_text, log::cut(*type, 32)));
    json tokens = previous.is_object() ? previous : json::object();
    tokens["access_token"] = *text_member(answer, "access_token");
    if (auto refresh = text_member(answer, "refresh_token")) tokens["refresh_token"] = *refresh;
    tokens.erase("expires_at");
    if (auto expires = answer.find("expires_in"); expires != answer.end() && expires->is_number() && *expires > 0) {
        auto at = system_clock::now() + std::chrono::seconds(expires->get<std::int64_t>());
        tokens["expires_at"] = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    }
    if (auto scope = text_member(answer, "scope"))
        tokens["scope"] = *scope;
    else if (!tokens.contains("scope"))
        tokens["scope"] = join_scopes(requested);
    return tokens;
}

}  // namespace

struct OAuthClient::ServerState {
    explicit ServerState(const asio::any_io_executor& executor) : refresh_lock(executor) {}

    bool loaded = false;
    json record;  // null when nothing is stored
    std::optional<BearerChallenge> challenge;
    // Scopes the next authorization asks for after a 403 insufficient_scope, and how often the
    // same scopes were challenged.
    std::vector<std::string> step_up;
    std::vector<std::string> last_challenged;
    int same_challenges = 0;
    AsyncMutex refresh_lock;
    struct Flow {
        explicit Flow(const asio::any_io_executor& executor) : done(executor) {}
        AsyncEvent done;
        json outcome;
        asio::cancellation_signal stop;
    };
    std::shared_ptr<Flow> flow;

    awaitable<void> load(const std::string& url) {
        if (loaded) co_return;
        // (The work is a named local: g++ 12 destroys a temporary lambda in a co_await twice.)
        std::string key = url;
        auto work = [key] { return store().load(key); };
        auto found = co_await run_off_loop(std::move(work));
        if (!loaded) {
            loaded = true;
            // A record of another shape (another version, or edited by hand) is as good as none.
            const bool usable = found && found->is_object() && (*found)["issuer"].is_string() &&
                                (*found)["client"].is_object() && (*found)["authorization_server"].is_object() &&
                                (!found->contains("tokens") || (*found)["tokens"].is_object());
            record = usable ? std::move(*found) : json();
        }
    }
    awaitable<void> save(const std::string& url) {
        auto work = [key = url, copy = record] {
            if (copy.is_null())
                store().erase(key);
            else
                store().save(key, copy);
            return 0;
        };
        co_await run_off_loop(std::move(work));
    }
    std::optional<std::string> access_token() const {
        if (!record.is_object() || !record.contains("tokens")) return std::nullopt;
        return text_member(record["tokens"], "access_token");
    }
};

namespace {

using ServerState = OAuthClient::ServerState;

Client client_of(const ServerSettings& settings, const json& record) {
    const json& stored = record["client"];
    Client client;
    client.id = stored.value("client_id", "");
    client.auth_method = stored.value("token_endpoint_auth_method", "none");
    // Pre-registered credentials come from the entry every time: they are not copied into the store.
    if (stored.value("source", "") == "configured")
        client.secret = settings.client_secret;
    else if (auto secret = text_member(stored, "client_secret"))
        client.secret = *secret;
    return client;
}

// Renews the tokens with the refresh token. `used` is the access token that the server refused
// (or that is about to expire): when another request renewed it meanwhile, that is enough.
awaitable<bool> refresh(const ServerSettings& settings, std::shared_ptr<ServerState> state, std::string used) {
    auto guard = co_await state->refresh_lock.lock();
    co_await state->load(settings.url);
    auto current = state->access_token();
    if (!current) co_return false;
    if (*current != used) co_return true;
    json& record = state->record;
    auto refresh_token = text_member(record["tokens"], "refresh_token");
    if (!refresh_token) co_return false;
    auto token_endpoint = mcp::parse_http_url(record["authorization_server"].value("token_endpoint", ""));
    if (!token_endpoint || !endpoint_allowed(*token_endpoint)) co_return false;
    Client client = client_of(settings, record);
    FetchRequest request;
    request.method = "POST";
    request.url = *token_endpoint;
    request.content_type = "application/x-www-form-urlencoded";
    FormFields form{{"grant_type", "refresh_token"}, {"refresh_token", *refresh_token}};
    form.emplace_back("resource", record.value("resource", ""));
    const std::string scope = record["tokens"].value("scope", "");
    if (!scope.empty()) form.emplace_back("scope", scope);
    authenticate(client, request, form);
    request.body = form_body(form);
    std::optional<std::string> failure;
    bool refused = false;
    try {
        FetchReply reply = co_await fetch(std::move(request));
        refused = reply.status / 100 == 4;
        record["tokens"] = read_tokens(reply, token_endpoint->str(), record["tokens"], split_scopes(scope));
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    if (failure) {
        client_log()->warn("Renewing the OAuth token of server {} failed: {}", settings.name, *failure);
        if (refused) {
            // The refresh token is dead: only a new login helps.
            record.erase("tokens");
            co_await state->save(settings.url);
        }
        co_return false;
    }
    co_await state->save(settings.url);
    client_log()->info("Renewed the OAuth token of server {}", settings.name);
    co_return true;
}

class Authorizer final : public mcp::RequestAuthorizer {
   public:
    Authorizer(ServerSettings settings, std::shared_ptr<ServerState> state)
        : settings_(std::move(settings)), state_(std::move(state)) {}

    awaitable<std::optional<std::string>> authorization() override {
        sent_.reset();
        // A server not known to use OAuth costs no look into the store (a keyring might ask the
        // user to unlock it); its first Bearer challenge changes that.
        if (!settings_.configured && !state_->loaded && !state_->challenge) co_return std::nullopt;
        try {
            co_await state_->load(settings_.url);
            auto token = state_->access_token();
            if (!token) co_return std::nullopt;
            const json& tokens = state_->record["tokens"];
            if (auto expires = tokens.find("expires_at"); expires != tokens.end() && expires->is_number() &&
                                                          tokens.contains("refresh_token")) {
                auto at = system_clock::time_point(std::chrono::seconds(expires->get<std::int64_t>()));
                if (system_clock::now() + renew_ahead >= at) co_await refresh(settings_, state_, *token);
            }
            token = state_->access_token();
            if (!token) co_return std::nullopt;
            sent_ = *token;
            co_return "Bearer " + *token;
        } catch (const std::exception& error) {
            client_log()->warn("No OAuth token for server {}: {}", settings_.name, error.what());
            co_return std::nullopt;
        }
    }

    awaitable<Verdict> refused(unsigned status, std::string header) override {
        Verdict verdict;
        try {
            auto challenge = parse_bearer_challenge(header);
            if (challenge) state_->challenge = challenge;
            co_await state_->load(settings_.url);
            auto token = state_->access_token();
            if (!settings_.configured && !challenge && !token) co_return verdict;  // not an OAuth server
            if (status == 401) {
                // A token the request did not carry (stored in an earlier run, or renewed meanwhile).
                if (token && token != sent_) {
                    verdict.retry = true;
                    co_return verdict;
                }
                bool renewed = false;
                if (token) renewed = co_await refresh(settings_, state_, *token);
                if (renewed) {
                    verdict.retry = true;
                    co_return verdict;
                }
                if (token) {
                    state_->record.erase("tokens");
                    co_await state_->save(settings_.url);
                }
                verdict.message = needs_authorization(settings_.name, token ? "its token was refused" : "");
                co_return verdict;
            }
            if (challenge && challenge->error() == "insufficient_scope") {
                auto challenged = split_scopes(challenge->scope().value_or(""));
                std::vector<std::string> granted;
                if (token) granted = split_scopes(state_->record["tokens"].value("scope", ""));
                if (challenged == state_->last_challenged) {
                    ++state_->same_challenges;
                } else {
                    state_->last_challenged = challenged;
                    state_->same_challenges = 1;
                }
                if (!challenged.empty() && !scopes_cover(granted, challenged) &&
                    state_->same_challenges <= max_step_ups) {
                    state_->step_up = scope_union(granted, challenged);
                    verdict.message = needs_authorization(
                        settings_.name, fmt::format("it asks for the scope {}", log::cut(join_scopes(challenged), 200)));
                    co_return verdict;
                }
                verdict.message =
                    fmt::format("Server {} refuses the request for lack of the scope {} even after authorization",
                                settings_.name, log::cut(join_scopes(challenged), 200));
            }
        } catch (const std::exception& error) {
            client_log()->warn("Handling the refusal of server {} failed: {}", settings_.name, error.what());
        }
        co_return verdict;
    }

   private:
    ServerSettings settings_;
    std::shared_ptr<ServerState> state_;
    // The token the latest request carried.
    std::optional<std::string> sent_;
};

// The whole round trip; throws std::runtime_error with the message the route answers.
awaitable<void> run_flow(const ServerSettings& settings, std::shared_ptr<ServerState> state) {
    auto log = client_log();
    co_await state->load(settings.url);

    // Protected resource metadata: the challenge's pointer, else the well-known places.
    std::vector<std::string> candidates;
    if (state->challenge && state->challenge->resource_metadata()) {
        auto pointer = mcp::parse_http_url(*state->challenge->resource_metadata());
        if (pointer && mcp::same_origin(*pointer, settings.parsed))
            candidates.push_back(pointer->str());
        else
            log->warn("Server {} names its resource metadata on another origin; using the well-known location",
                      settings.name);
    }
    for (auto& url : protected_resource_metadata_urls(settings.parsed)) candidates.push_back(std::move(url));
    auto resource_document = co_await first_document(std::move(candidates));
    if (!resource_document)
        throw std::runtime_error(fmt::format("Server {} publishes no OAuth protected resource metadata", settings.name));
    const json& resource_metadata = resource_document->second;
    auto resource = text_member(resource_metadata, "resource");
    if (!resource || !resource_matches(*resource, settings.parsed))
        throw std::runtime_error(fmt::format(
            "The protected resource metadata of server {} is for another resource ({}); it is not used",
            settings.name, log::cut(resource.value_or("none"), 200)));
    auto servers = text_list(resource_metadata, "authorization_servers");
    if (!servers || servers->empty())
        throw std::runtime_error(fmt::format("Server {} names no authorization server", settings.name));
    const std::string issuer = servers->front();
    auto issuer_url = mcp::parse_http_url(issuer);
    if (!issuer_url || !endpoint_allowed(*issuer_url))
        throw std::runtime_error(fmt::format(
            "The authorization server {} of server {} is not an https URL (plain http is only accepted on loopback)",
            log::cut(issuer, 200), settings.name));

    auto server_urls = authorization_server_metadata_urls(*issuer_url);
    auto server_document = co_await first_document(std::move(server_urls));
    if (!server_document)
        throw std::runtime_error(fmt::format("The authorization server {} publishes no metadata", issuer));
    const json& server_metadata = server_document->second;
    if (text_member(server_metadata, "issuer") != issuer)
        throw std::runtime_error(
            fmt::format("The metadata at {} names another issuer than {}; it is not used", server_document->first, issuer));
    const mcp::HttpUrl authorization_endpoint = endpoint(server_metadata, "authorization_endpoint", issuer);
    const mcp::HttpUrl token_endpoint = endpoint(server_metadata, "token_endpoint", issuer);
    if (!lists(text_list(server_metadata, "code_challenge_methods_supported"), "S256"))
        throw std::runtime_error(
            fmt::format("The authorization server {} does not support PKCE with S256; it cannot be used", issuer));

    // A registration belongs to one authorization server: a new one means registering again.
    json& record = state->record;
    if (record.is_object() && record.value("issuer", "") != issuer) {
        log->info("Server {} moved to the authorization server {}: registering again", settings.name, issuer);
        record = json();
    }

    RedirectListener listener{co_await asio::this_coro::executor, settings.callback_port};
    const std::string redirect_uri = listener.redirect_uri();

    json client_record;
    if (settings.client_id) {
        client_record = {{"source", "configured"},
                         {"client_id", *settings.client_id},
                         {"token_endpoint_auth_method", choose_auth_method(server_metadata, settings.client_secret.has_value())}};
    } else if (settings.client_metadata_url &&
               server_metadata.value("client_id_metadata_document_supported", false) == true) {
        client_record = {{"source", "metadata_document"},
                         {"client_id", *settings.client_metadata_url},
                         {"token_endpoint_auth_method", "none"}};
    } else if (record.is_object() && record.contains("client") && record["client"].value("source", "") == "registered" &&
               record["client"].value("redirect_uri", "") == redirect_uri) {
        client_record = record["client"];
    } else if (auto registration = text_member(server_metadata, "registration_endpoint")) {
        auto registration_url = mcp::parse_http_url(*registration);
        if (!registration_url || !endpoint_allowed(*registration_url))
            throw std::runtime_error(fmt::format("The registration endpoint of {} is not an https URL", issuer));
        json request_body = {{"client_name", "QEL AI agent"},
                             {"application_type", "native"},
                             {"redirect_uris", json::array({redirect_uri})},
                             {"grant_types", json::array({"authorization_code", "refresh_token"})},
                             {"response_types", json::array({"code"})},
                             {"token_endpoint_auth_method", "none"}};
        FetchRequest request;
        request.method = "POST";
        request.url = *registration_url;
        request.content_type = "application/json";
        request.body = request_body.dump();
        FetchReply reply = co_await fetch(std::move(request));
        json answer = reply.object();
        if (reply.status / 100 != 2 || answer.is_discarded() || !text_member(answer, "client_id"))
            throw std::runtime_error(
                fmt::format("The authorization server {} refused the client registration (HTTP {})", issuer, reply.status));
        client_record = {{"source", "registered"}, {"client_id", *text_member(answer, "client_id")}};
        auto secret = text_member(answer, "client_secret");
        if (secret) client_record["client_secret"] = *secret;
        client_record["token_endpoint_auth_method"] =
            text_member(answer, "token_endpoint_auth_method").value_or(secret ? "client_secret_basic" : "none");
        client_record["redirect_uri"] = redirect_uri;
        log->info("Registered with the authorization server {} for server {}", issuer, settings.name);
    } else {
        throw std::runtime_error(fmt::format(
            "The authorization server {} of server {} offers no dynamic client registration: give the entry "
            "\"oauth\": {{\"clientId\": ...}} with the credentials registered there{}",
            issuer, settings.name,
            server_metadata.value("client_id_metadata_document_supported", false) == true
                ? ", or \"clientMetadataUrl\" with the URL of a client ID metadata document"
                : ""));
    }
    record = json{{"server_url", settings.url},
                  {"issuer", issuer},
                  {"resource", *resource},
                  {"authorization_server",
                   {{"token_endpoint", token_endpoint.str()}}},
                  {"client", client_record}};
    Client client = client_of(settings, record);

    const std::vector<std::string> scopes =
        !state->step_up.empty()
            ? state->step_up
            : choose_scopes(ScopeSources{settings.scopes,
                                         state->challenge ? state->challenge->scope() : std::nullopt,
                                         text_list(resource_metadata, "scopes_supported"),
                                         text_list(server_metadata, "scopes_supported")});
    const Pkce pkce = make_pkce();
    const std::string expected_state = random_urlsafe(32);
    FormFields query{{"response_type", "code"},
                     {"client_id", client.id},
                     {"redirect_uri", redirect_uri},
                     {"code_challenge", pkce.challenge},
                     {"code_challenge_method", "S256"},
                     {"state", expected_state}};
    if (!scopes.empty()) query.emplace_back("scope", join_scopes(scopes));
    query.emplace_back("resource", *resource);
    std::string authorization_url = authorization_endpoint.str();
    authorization_url += (authorization_endpoint.target.find('?') == std::string::npos ? "?" : "&") + form_body(query);

    log->info("Opening the browser to authorize server {} at {}", settings.name, issuer);
    open_in_browser(authorization_url);
    FormFields response;
    try {
        response = co_await with_timeout(listener.wait(expected_state), browser_limit);
    } catch (const TimeoutError&) {
        throw std::runtime_error(fmt::format(
            "The authorization of server {} timed out: the browser did not come back within 5 minutes", settings.name));
    }
    if (auto error = form_value(response, "error"))
        throw std::runtime_error(fmt::format("The authorization of server {} was refused ({})", settings.name,
                                             log::cut(*error, 64)));
    if (auto refusal = check_response_issuer(server_metadata.value("authorization_response_iss_parameter_supported", false) == true,
                                             form_value(response, "iss"), issuer))
        throw std::runtime_error(fmt::format("The authorization of server {} is refused: {}", settings.name, *refusal));
    auto code = form_value(response, "code");
    if (!code || code->empty())
        throw std::runtime_error(fmt::format("The authorization of server {} brought no code", settings.name));

    FetchRequest request;
    request.method = "POST";
    request.url = token_endpoint;
    request.content_type = "application/x-www-form-urlencoded";
    FormFields form{{"grant_type", "authorization_code"},
                    {"code", *code},
                    {"redirect_uri", redirect_uri},
                    {"code_verifier", pkce.verifier},
                    {"resource", *resource}};
    authenticate(client, request, form);
    request.body = form_body(form);
    FetchReply reply = co_await fetch(std::move(request));
    record["tokens"] = read_tokens(reply, token_endpoint.str(), json(), scopes);
    state->step_up.clear();
    co_await state->save(settings.url);
    log->info("Server {} authorized at {}", settings.name, issuer);
}

}  // namespace

OAuthClient::OAuthClient() = default;

OAuthClient& OAuthClient::instance() {
    static OAuthClient client;
    return client;
}

std::shared_ptr<OAuthClient::ServerState> OAuthClient::state_of(const ServerSettings& settings,
                                                                const asio::any_io_executor& executor) {
    auto& slot = states_[settings.url];
    if (!slot) slot = std::make_shared<ServerState>(executor);
    return slot;
}

std::shared_ptr<mcp::RequestAuthorizer> OAuthClient::authorizer(ServerSettings settings,
                                                                const asio::any_io_executor& executor) {
    auto state = state_of(settings, executor);
    return std::make_shared<Authorizer>(std::move(settings), std::move(state));
}

awaitable<json> OAuthClient::authorize(ServerSettings settings) {
    auto state = state_of(settings, co_await asio::this_coro::executor);
    if (auto running = state->flow) {
        co_await running->done.wait();
        co_return running->outcome;
    }
    auto flow = std::make_shared<ServerState::Flow>(co_await asio::this_coro::executor);
    state->flow = flow;
    json outcome;
    try {
        co_await asio::co_spawn(co_await asio::this_coro::executor, run_flow(settings, state),
                                asio::bind_cancellation_slot(flow->stop.slot(), use_awaitable));
        outcome = {{"success", true}, {"message", fmt::format("Server {} authorized", settings.name)}};
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
        outcome = {{"success", false},
                   {"error", fmt::format("The authorization of server {} was cancelled", settings.name)}};
    } catch (const std::exception& error) {
        client_log()->warn("Authorizing server {} failed: {}", settings.name, error.what());
        outcome = {{"success", false}, {"error", error.what()}};
    }
    state->flow.reset();
    flow->outcome = outcome;
    flow->done.set();
    co_return outcome;
}

void OAuthClient::cancel_authorizations() {
    for (auto& [url, state] : states_)
        if (state->flow) state->flow->stop.emit(asio::cancellation_type::terminal);
}

awaitable<json> OAuthClient::deauthorize(ServerSettings settings) {
    auto state = state_of(settings, co_await asio::this_coro::executor);
    state->record = json();
    state->loaded = true;
    state->step_up.clear();
    state->challenge.reset();
    co_await state->save(settings.url);
    co_return json{{"success", true}, {"message", fmt::format("Server {} deauthorized", settings.name)}};
}

}  // namespace qel::oauth
