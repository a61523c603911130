#include <gtest/gtest.h>

#include "platform/oauth/challenge.hpp"
#include "platform/oauth/discovery.hpp"
#include "platform/oauth/encoding.hpp"

namespace qel::oauth {
namespace {

HttpUrl url(const char* text) {
    auto parsed = mcp::parse_http_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(HttpUrl{});
}

TEST(OAuthChallenge, ReadsTheBearerParametersAmongOtherChallenges) {
    struct Case {
        const char* header;
        std::optional<std::string> resource_metadata, scope, error;
        bool found = true;
    };
    const Case cases[] = {
        {R"(Bearer resource_metadata="https://a.example/.well-known/oauth-protected-resource/mcp", scope="x y")",
         "https://a.example/.well-known/oauth-protected-resource/mcp", "x y", std::nullopt},
        {R"(Bearer error="insufficient_scope", scope="mcp:write", resource_metadata="http://h/m")", "http://h/m",
         "mcp:write", "insufficient_scope"},
        // Another scheme first, with a token68 credential and with parameters of its own.
        {R"(Basic abc==, DPoP algs="ES256", Bearer realm="r", scope=plain)", std::nullopt, "plain", std::nullopt},
        {R"(bearer SCOPE="a\"b")", std::nullopt, "a\"b", std::nullopt},
        {"Bearer", std::nullopt, std::nullopt, std::nullopt},
        // Only the first Bearer challenge counts.
        {R"(Bearer scope="first", Bearer scope="second")", std::nullopt, "first", std::nullopt},
        {R"(Basic realm="x")", std::nullopt, std::nullopt, std::nullopt, false},
        {R"(Bearer scope="unclosed)", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto challenge = parse_bearer_challenge(c.header);
        ASSERT_EQ(challenge.has_value(), c.found) << c.header;
        if (!challenge) continue;
        EXPECT_EQ(challenge->resource_metadata(), c.resource_metadata) << c.header;
        EXPECT_EQ(challenge->scope(), c.scope) << c.header;
        EXPECT_EQ(challenge->error(), c.error) << c.header;
    }
}

TEST(OAuthDiscovery, MetadataUrlsInTheOrderOfMcpAuthorization) {
    using List = std::vector<std::string>;
    EXPECT_EQ(protected_resource_metadata_urls(url("https://example.com/public/mcp?x=1")),
              (List{"https://example.com/.well-known/oauth-protected-resource/public/mcp",
                    "https://example.com/.well-known/oauth-protected-resource"}));
    EXPECT_EQ(protected_resource_metadata_urls(url("http://localhost:3000/")),
              (List{"http://localhost:3000/.well-known/oauth-protected-resource"}));
    EXPECT_EQ(authorization_server_metadata_urls(url("https://auth.example.com/tenant1/")),
              (List{"https://auth.example.com/.well-known/oauth-authorization-server/tenant1",
                    "https://auth.example.com/.well-known/openid-configuration/tenant1",
                    "https://auth.example.com/tenant1/.well-known/openid-configuration"}));
    EXPECT_EQ(authorization_server_metadata_urls(url("https://auth.example.com")),
              (List{"https://auth.example.com/.well-known/oauth-authorization-server",
                    "https://auth.example.com/.well-known/openid-configuration"}));
}

TEST(OAuthDiscovery, ResourceMatchAndCanonicalForm) {
    struct Case {
        const char* resource;
        const char* server;
        bool matches;
    };
    const Case cases[] = {
        {"https://example.com/mcp", "https://example.com/mcp", true},
        {"https://example.com", "https://example.com/mcp", true},
        {"https://example.com/", "https://example.com/mcp/", true},
        {"https://EXAMPLE.com:443/mcp", "https://example.com/mcp", true},
        {"https://example.com/mcp", "https://example.com/mcpx", false},
        {"https://example.com/other", "https://example.com/mcp", false},
        {"https://example.com/mcp/deeper", "https://example.com/mcp", false},
        {"http://example.com/mcp", "https://example.com/mcp", false},
        {"https://example.com:8443/mcp", "https://example.com/mcp", false},
        {"https://evil.example/mcp", "https://example.com/mcp", false},
        {"not a url", "https://example.com/mcp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(resource_matches(c.resource, url(c.server)), c.matches) << c.resource;

    EXPECT_EQ(canonical_resource(url("HTTPS://Example.COM/mcp#frag")), "https://example.com/mcp");
    EXPECT_EQ(canonical_resource(url("https://example.com/")), "https://example.com");
    EXPECT_EQ(canonical_resource(url("http://localhost:8080")), "http://localhost:8080");
}

TEST(OAuthDiscovery, PlainHttpOnlyForLoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"https://auth.example.com/token", true}, {"http://auth.example.com/token", false},
        {"http://127.0.0.1:9000/token", true},    {"http://127.8.9.10/token", true},
        {"http://[::1]:9000/token", true},        {"http://localhost/token", true},
        {"http://localhost.evil.example/", false}, {"http://10.0.0.1/token", false},
    };
    for (const auto& [text, allowed] : cases) EXPECT_EQ(endpoint_allowed(url(text)), allowed) << text;
}

TEST(OAuthDiscovery, AuthorizationResponseIssuer) {
    const std::string issuer = "https://auth.example.com";
    EXPECT_FALSE(check_response_issuer(true, issuer, issuer));
    EXPECT_FALSE(check_response_issuer(false, std::nullopt, issuer));
    EXPECT_FALSE(check_response_issuer(false, issuer, issuer));
    EXPECT_TRUE(check_response_issuer(true, std::nullopt, issuer));
    // Exact comparison: no normalisation of a trailing slash or of case.
    EXPECT_TRUE(check_response_issuer(true, issuer + "/", issuer));
    EXPECT_TRUE(check_response_issuer(false, "https://Auth.example.com", issuer));
    EXPECT_TRUE(check_response_issuer(true, "https://evil.example.com", issuer));
}

TEST(OAuthDiscovery, ScopeChoice) {
    using List = std::vector<std::string>;
    struct Case {
        ScopeSources sources;
        List expected;
    };
    const Case cases[] = {
        {{{}, "mcp:basic", List{"a", "b"}, std::nullopt}, {"mcp:basic"}},
        {{{}, std::nullopt, List{"a", "b"}, std::nullopt}, {"a", "b"}},
        {{{}, "  ", List{"a"}, std::nullopt}, {"a"}},
        {{{}, std::nullopt, std::nullopt, std::nullopt}, {}},
        {{{"own"}, "mcp:basic", List{"a"}, std::nullopt}, {"own"}},
        {{{}, "x", std::nullopt, List{"x", "offline_access"}}, {"x", "offline_access"}},
        {{{}, "x offline_access", std::nullopt, List{"x"}}, {"x"}},
        // Nothing asked for stays nothing: no lone offline_access.
        {{{}, std::nullopt, std::nullopt, List{"offline_access"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_scopes(c.sources), c.expected) << join_scopes(c.expected);

    EXPECT_EQ(split_scopes(" a  b a "), (List{"a", "b"}));
    EXPECT_EQ(scope_union({"a", "b"}, {"b", "c"}), (List{"a", "b", "c"}));
    EXPECT_TRUE(scopes_cover({"a", "b"}, {"b"}));
    EXPECT_FALSE(scopes_cover({"a"}, {"a", "c"}));
}

TEST(OAuthEncoding, PkceAndRandomValues) {
    // BASE64URL(SHA256(verifier)) as Python's hashlib and base64 compute it.
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-1B5gs5-IeTfXHgYD0Zs8-QufJxsr1Q"), "16IELu7fz35tSIwU56dVEKxeRpAqzr4py5eYRz99Mmg");
    Pkce a = make_pkce(), b = make_pkce();
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.challenge, s256_challenge(a.verifier));
    EXPECT_NE(random_urlsafe(32), random_urlsafe(32));
}

TEST(OAuthEncoding, FormsQueriesAndBasicCredentials) {
    FormFields fields{{"redirect_uri", "http://127.0.0.1:5/cb?x=1&y"}, {"scope", "a b"}, {"e", ""}};
    std::string body = form_body(fields);
    EXPECT_EQ(body, "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fx%3D1%26y&scope=a%20b&e=");
    EXPECT_EQ(parse_form(body), fields);
    auto query = parse_form("code=a+b%2Fc&state=s&&flag");
    ASSERT_TRUE(query);
    EXPECT_EQ(form_value(*query, "code"), "a b/c");
    EXPECT_EQ(form_value(*query, "flag"), "");
    EXPECT_FALSE(form_value(*query, "iss"));
    EXPECT_FALSE(parse_form("code=%4"));
    EXPECT_FALSE(parse_form("code=%zz"));
    // RFC 6749 2.3.1: each part form-encoded, then base64.
    EXPECT_EQ(basic_credentials("client", "se:cret"), "Basic Y2xpZW50OnNlJTNBY3JldA==");
    EXPECT_TRUE(equal_secrets("abc", "abc"));
    EXPECT_FALSE(equal_secrets("abc", "abd"));
    EXPECT_FALSE(equal_secrets("abc", "ab"));
}

}  // namespace
}  // namespace qel::oauth
