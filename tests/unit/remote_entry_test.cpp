// Reading a remote server entry: the transport it names, its headers with variables from the
// environment, and the messages for what is wrong (which never show a header's value).
#include "client/remote_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::optional<std::string> fake_environment(const std::string& name) {
    if (name == "API_KEY") return "s3cret";
    if (name == "EMPTY") return "";
    return std::nullopt;
}

std::string failure_of(const json& entry) {
    try {
        read_remote_entry(entry, fake_environment);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(RemoteEntryType, NamesTheTransport) {
    struct Case {
        json extra;
        mcp::RemoteKind kind;
    };
    const std::vector<Case> cases = {
        {json::object(), mcp::RemoteKind::automatic},
        {{{"type", "sse"}}, mcp::RemoteKind::sse},
        {{{"type", "http"}}, mcp::RemoteKind::streamable_http},
        {{{"type", "streamable-http"}}, mcp::RemoteKind::streamable_http},
        {{{"type", "streamableHttp"}}, mcp::RemoteKind::streamable_http},
        {{{"transport", "streamableHttp"}}, mcp::RemoteKind::streamable_http},
        {{{"transport", "SSE"}}, mcp::RemoteKind::sse},
    };
    for (const auto& c : cases) {
        json entry = {{"url", "http://127.0.0.1:1/mcp"}};
        for (const auto& [key, value] : c.extra.items()) entry[key] = value;
        EXPECT_EQ(read_remote_entry(entry, fake_environment).kind, c.kind) << entry.dump();
    }
}

TEST(RemoteEntryType, RefusesWhatItDoesNotKnow) {
    EXPECT_THAT(failure_of({{"url", "http://h/"}, {"type", "websocket"}}), HasSubstr("\"websocket\""));
    EXPECT_THAT(failure_of({{"url", "http://h/"}, {"type", "stdio"}}), HasSubstr("\"stdio\""));
    EXPECT_THAT(failure_of({{"url", "http://h/"}, {"type", 3}}), HasSubstr("must be a string"));
    EXPECT_NO_THROW(check_local_entry_type({{"command", "x"}, {"type", "stdio"}}));
    EXPECT_NO_THROW(check_local_entry_type({{"command", "x"}}));
    EXPECT_THROW(check_local_entry_type({{"command", "x"}, {"type", "http"}}), std::runtime_error);
    EXPECT_THROW(check_local_entry_type({{"command", "x"}, {"type", "pipe"}}), std::runtime_error);
}

// The URL under the names other MCP clients give it; "url" first, then "serverUrl", then "httpUrl".
TEST(RemoteEntryUrl, TakesTheNamesOtherClientsWrite) {
    struct Case {
        json entry;
        const char* url;  // nullptr: a local entry
    };
    const std::vector<Case> cases = {
        {{{"url", "http://a/mcp"}}, "http://a/mcp"},
        {{{"serverUrl", "http://b/mcp"}}, "http://b/mcp"},
        {{{"httpUrl", "http://c/mcp"}, {"command", "x"}}, "http://c/mcp"},
        {{{"httpUrl", "http://c/mcp"}, {"serverUrl", "http://b/mcp"}, {"url", "http://a/mcp"}}, "http://a/mcp"},
        {{{"httpUrl", "http://c/mcp"}, {"serverUrl", "http://b/mcp"}}, "http://b/mcp"},
        {{{"command", "x"}, {"URL", "http://d/mcp"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(remote_url_key(c.entry) != nullptr, c.url != nullptr);
        if (c.url) EXPECT_EQ(read_remote_entry(c.entry, fake_environment).url, c.url);
    }
    EXPECT_EQ(failure_of({{"serverUrl", 7}}), "The \"serverUrl\" member of the server entry must be a string, not number");
}

TEST(RemoteEntryHeaders, VariablesComeFromTheEnvironment) {
    const json entry = {{"url", "http://h/"},
                        {"headers",
                         {{"Authorization", "Bearer ${API_KEY}"},
                          {"X-Both", "${env:API_KEY}/${EMPTY}/$HOME/${unterminated"},
                          {"X-Plain", "value"}}}};
    const auto options = read_remote_entry(entry, fake_environment);
    ASSERT_EQ(options.headers.size(), 3u);
    EXPECT_EQ(options.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer s3cret"}));
    EXPECT_EQ(options.headers[1].second, "s3cret//$HOME/${unterminated");
    EXPECT_EQ(options.headers[2].second, "value");
    EXPECT_EQ(header_names(options.headers), "['Authorization', 'X-Both', 'X-Plain']");
}

TEST(RemoteEntryHeaders, FailuresNameTheProblemButNeverAValue) {
    struct Case {
        json headers;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"X-Key", "${NOT_SET}"}, {"X-Other", "${API_KEY}"}}, "\"NOT_SET\""},
        {{{"X-Key", "${env:NOT_SET}"}}, "\"NOT_SET\""},
        {{{"Host", "elsewhere"}}, "\"Host\""},
        {{{"content-length", "1"}}, "\"content-length\""},
        {{{"Bad Name", "x"}}, "not valid"},
        {{{"X-Split", "a\r\nInjected: ${API_KEY}"}}, "line break"},
        {{{"X-Number", 5}}, "string value"},
        {json::array(), "object of strings"},
    };
    for (const auto& c : cases) {
        const std::string failure = failure_of({{"url", "http://h/"}, {"headers", c.headers}});
        EXPECT_THAT(failure, HasSubstr(c.expected)) << c.headers.dump();
        EXPECT_THAT(failure, Not(HasSubstr("s3cret"))) << c.headers.dump();
    }
}

}  // namespace
}  // namespace qel
