#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/oauth_client.hpp"

namespace qel::oauth {
namespace {

std::optional<std::string> environment(const std::string& name) {
    if (name == "SECRET") return std::string("s3cret");
    return std::nullopt;
}

TEST(OAuthSettings, ReadsTheEntrysOAuthMember) {
    auto settings = read_oauth_settings(
        "tracker",
        json::parse(R"({"url": "https://t.example/mcp", "oauth": {"clientId": "desk", "clientSecret": "${env:SECRET}",
                        "clientMetadataUrl": "https://app.example/client.json", "scopes": ["read", "write"],
                        "callbackPort": 8976}})"),
        environment);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->configured);
    EXPECT_EQ(settings->client_id, "desk");
    EXPECT_EQ(settings->client_secret, "s3cret");
    EXPECT_EQ(settings->client_metadata_url, "https://app.example/client.json");
    EXPECT_EQ(settings->scopes, (std::vector<std::string>{"read", "write"}));
    EXPECT_EQ(settings->callback_port, 8976);

    auto plain = read_oauth_settings("plain", json::parse(R"({"url": "http://127.0.0.1:5/mcp"})"), environment);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->configured);
    // The entry's own Authorization header means no OAuth, whatever "oauth" says.
    EXPECT_FALSE(read_oauth_settings(
        "keyed", json::parse(R"({"url": "https://k.example", "headers": {"authorization": "Bearer x"}, "oauth": {}})"),
        environment));
}

TEST(OAuthSettings, RefusesMalformedMembersByName) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"oauth": []})", "\"oauth\" member"},
        {R"({"oauth": {"clientId": 5}})", "oauth.clientId"},
        {R"({"oauth": {"clientSecret": "${UNSET}"}})", "\"UNSET\" used in \"oauth.clientSecret\""},
        {R"({"oauth": {"clientMetadataUrl": "http://app.example/c.json"}})", "oauth.clientMetadataUrl"},
        {R"({"oauth": {"clientMetadataUrl": "https://app.example"}})", "oauth.clientMetadataUrl"},
        {R"({"oauth": {"scopes": "read"}})", "oauth.scopes"},
        {R"({"oauth": {"scopes": ["a b"]}})", "oauth.scopes"},
        {R"({"oauth": {"callbackPort": 70000}})", "oauth.callbackPort"},
        {R"({"oauth": {"callbackPort": "80"}})", "oauth.callbackPort"},
    };
    for (const auto& [members, words] : cases) {
        json entry = json::parse(members);
        entry["url"] = "https://t.example/mcp";
        std::string message;
        try {
            read_oauth_settings("t", entry, environment);
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_THAT(message, ::testing::HasSubstr(words)) << members;
    }
}

}  // namespace
}  // namespace qel::oauth
