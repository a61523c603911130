#include "platform/mcp/url_parser.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qel::mcp {
namespace {

struct ParseCase {
    const char* input;
    const char* expected;  // href() of the result, or nullptr when the input must be refused
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesOrRefuses) {
    const auto& c = GetParam();
    auto url = parse_http_url(c.input);
    if (!c.expected) {
        EXPECT_FALSE(url.has_value()) << "accepted as " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.expected);
    // What href() prints must parse back to the same URL.
    EXPECT_EQ(parse_http_url(url->href()), url);
}

INSTANTIATE_TEST_SUITE_P(
    UrlParser, ParseTable,
    ::testing::Values(
        ParseCase{"http://Example.COM/sse", "http://example.com/sse"},
        ParseCase{"HTTPS://example.com", "https://example.com/"},
        ParseCase{"http://127.0.0.1:8080/sse?x=1#frag", "http://127.0.0.1:8080/sse?x=1"},
        ParseCase{"http://example.com:80/", "http://example.com/"},
        ParseCase{"https://example.com:443/a", "https://example.com/a"},
        ParseCase{"https://example.com:80/a", "https://example.com:80/a"},
        ParseCase{"http://example.com:0080/", "http://example.com/"},
        ParseCase{"http://example.com:/x", "http://example.com/x"},
        ParseCase{"http://[::1]:3001/sse", "http://[::1]:3001/sse"},
        ParseCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        ParseCase{"http://[2001:DB8::1]:8443/", "http://[2001:db8::1]:8443/"},
        ParseCase{"http://user:secret@example.com/x", "http://example.com/x"},
        ParseCase{"http://example.com/a/./b/../c", "http://example.com/a/c"},
        ParseCase{"http://example.com/a/%2e%2E/b", "http://example.com/b"},
        ParseCase{"http://example.com/../../x", "http://example.com/x"},
        ParseCase{"http://example.com/a/..", "http://example.com/"},
        ParseCase{"http://example.com/a b?c d", "http://example.com/a%20b?c%20d"},
        ParseCase{"http://example.com/\"<>`?'", "http://example.com/%22%3C%3E%60?%27"},
        ParseCase{"http://example.com?q", "http://example.com/?q"},
        ParseCase{"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        ParseCase{"  http://exam\tple.com/\n ", "http://example.com/"},
        ParseCase{"ftp://example.com/", nullptr},
        ParseCase{"mailto:someone@example.com", nullptr},
        ParseCase{"/relative", nullptr},
        ParseCase{"", nullptr},
        ParseCase{"http://", nullptr},
        ParseCase{"http:///path", "http://path/"},
        ParseCase{"http://exa mple.com/", nullptr},
        ParseCase{"http://ex%61mple.com/", nullptr},
        ParseCase{"http://example.com:99999/", nullptr},
        ParseCase{"http://example.com:12ab/", nullptr},
        ParseCase{"http://[::1/", nullptr},
        ParseCase{"http://[::1]x/", nullptr},
        ParseCase{"http://[fe80::1%25eth0]/", nullptr},
        ParseCase{"http://[127.0.0.1]/", nullptr}));

TEST(UrlParser, FieldsOfAnIpv6Url) {
    auto url = parse_http_url("https://[::1]:8443/sse?a=b");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->target, "/sse?a=b");
    EXPECT_TRUE(url->tls());
    EXPECT_EQ(url->authority(), "[::1]:8443");
    EXPECT_EQ(url->origin(), "https://[::1]:8443");
}

TEST(UrlParser, OriginAlwaysNamesThePort) {
    EXPECT_EQ(parse_http_url("http://example.com/x")->origin(), "http://example.com:80");
    EXPECT_EQ(parse_http_url("https://example.com/x")->origin(), "https://example.com:443");
}

struct ResolveCase {
    const char* base;
    const char* reference;
    const char* expected;  // href() of the result, or nullptr when it is not an http(s) URL
    bool same_origin;
    friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.base << " + \"" << c.reference << '"'; }
};

class ResolveTable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTable, ResolvesAsBrowsersDo) {
    const auto& c = GetParam();
    auto base = parse_http_url(c.base);
    ASSERT_TRUE(base);
    auto resolved = resolve_http_url(*base, c.reference);
    if (!c.expected) {
        EXPECT_FALSE(resolved.has_value()) << "resolved to " << resolved->href();
        return;
    }
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->href(), c.expected);
    EXPECT_EQ(same_origin(*resolved, *base), c.same_origin);
}

constexpr const char* base = "http://127.0.0.1:3001/mcp/sse?token=1";

INSTANTIATE_TEST_SUITE_P(
    UrlParser, ResolveTable,
    ::testing::Values(
        // Relative references stay on the stream's origin.
        ResolveCase{base, "/messages?sessionId=abc", "http://127.0.0.1:3001/messages?sessionId=abc", true},
        ResolveCase{base, "messages?sessionId=abc", "http://127.0.0.1:3001/mcp/messages?sessionId=abc", true},
        ResolveCase{base, "../messages", "http://127.0.0.1:3001/messages", true},
        ResolveCase{base, "./a/../b", "http://127.0.0.1:3001/mcp/b", true},
        ResolveCase{base, "?sessionId=1", "http://127.0.0.1:3001/mcp/sse?sessionId=1", true},
        ResolveCase{base, "", "http://127.0.0.1:3001/mcp/sse?token=1", true},
        ResolveCase{base, "#x", "http://127.0.0.1:3001/mcp/sse?token=1", true},
        ResolveCase{base, " /messages \n", "http://127.0.0.1:3001/messages", true},
        ResolveCase{base, "http:messages", "http://127.0.0.1:3001/mcp/messages", true},
        ResolveCase{base, "\\messages", "http://127.0.0.1:3001/messages", true},
        // Absolute and scheme-relative references.
        ResolveCase{base, "http://127.0.0.1:3001/messages", "http://127.0.0.1:3001/messages", true},
        ResolveCase{base, "//127.0.0.1:3001/m", "http://127.0.0.1:3001/m", true},
        ResolveCase{base, "HTTP://127.0.0.1:3001/m", "http://127.0.0.1:3001/m", true},
        ResolveCase{base, "http://127.0.0.1/messages", "http://127.0.0.1/messages", false},
        ResolveCase{base, "http://localhost:3001/messages", "http://localhost:3001/messages", false},
        ResolveCase{base, "https://127.0.0.1:3001/messages", "https://127.0.0.1:3001/messages", false},
        ResolveCase{base, "//evil.example/messages", "http://evil.example/messages", false},
        ResolveCase{base, "\\\\evil.example/messages", "http://evil.example/messages", false},
        ResolveCase{base, "/\\evil.example/messages", "http://evil.example/messages", false},
        ResolveCase{base, "http://127.0.0.1:3001@evil.example/m", "http://evil.example/m", false},
        ResolveCase{base, "http:/evil.example/m", "http://evil.example/m", false},
        ResolveCase{base, "javascript:alert(1)", nullptr, false},
        ResolveCase{base, "ftp://127.0.0.1:3001/x", nullptr, false},
        ResolveCase{base, "//", nullptr, false},
        // Default ports count as the same origin whether written or not.
        ResolveCase{"https://example.com/sse", "https://example.com:443/m", "https://example.com/m", true},
        ResolveCase{"http://example.com:80/sse", "//example.com/m", "http://example.com/m", true},
        // IPv6 hosts compare in their canonical form.
        ResolveCase{"http://[::1]:3001/sse", "/m", "http://[::1]:3001/m", true},
        ResolveCase{"http://[::1]:3001/sse", "http://[0::1]:3001/m", "http://[::1]:3001/m", true},
        ResolveCase{"http://[::1]:3001/sse", "http://[::2]:3001/m", "http://[::2]:3001/m", false},
        ResolveCase{"http://[::1]:3001/sse", "http://127.0.0.1:3001/m", "http://127.0.0.1:3001/m", false}));

// What log lines and messages show of a URL: no user information, no query value, no fragment,
// also when the URL does not parse.
TEST(UrlRedaction, MasksUserInfoAndQueryValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp"},
        {"https://mcp.example.com/mcp?key=s3cr3t&team=a", "https://mcp.example.com/mcp?key=***&team=***"},
        {"https://user:pa55@mcp.example.com:8443/mcp", "https://***@mcp.example.com:8443/mcp"},
        {"http://a@b:c@127.0.0.1/x?token", "http://***@127.0.0.1/x?***"},
        {"http://127.0.0.1/x?empty=&&flag=1#frag", "http://127.0.0.1/x?empty=&&flag=***#***"},
        {"http://user:pa55@not a host/?k=v", "http://***@not a host/?k=***"},
        {"no scheme?k=v", "no scheme?k=***"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(redact_url(text), shown) << text;
    const auto parsed = parse_http_url("https://user:pa55@example.com/mcp?api_key=s3cr3t");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->str(), "https://example.com/mcp?api_key=***");
    EXPECT_EQ(parsed->href(), "https://example.com/mcp?api_key=s3cr3t");
}

TEST(UrlUserInfo, IsTakenOutDecoded) {
    struct Case {
        const char* url;
        std::optional<std::string> credentials;
        const char* rest;
    };
    const Case cases[] = {
        {"https://user:pa55@example.com/mcp", "user:pa55", "https://example.com/mcp"},
        {"http://user@127.0.0.1:3001/", "user:", "http://127.0.0.1:3001/"},
        {"http://us%40er:p%3Ass@host/", "us@er:p:ss", "http://host/"},
        {"http://a@b@evil.example/?x=@", "a@b:", "http://evil.example/?x=@"},
        {"http://example.com/path@x", std::nullopt, "http://example.com/path@x"},
        {"not a url", std::nullopt, "not a url"},
    };
    for (const auto& c : cases) {
        std::string url = c.url;
        EXPECT_EQ(take_user_info(url), c.credentials) << c.url;
        EXPECT_EQ(url, c.rest) << c.url;
    }
}

}  // namespace
}  // namespace qel::mcp
