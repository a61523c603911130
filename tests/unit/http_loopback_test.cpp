/*
 * Two tables pin which Host and Origin header values count as loopback, with near misses such as a
 * loopback name continued by a foreign domain.
 */
#include <gtest/gtest.h>

#include "platform/http/loopback_policy.hpp"

namespace qel::http {
namespace {

TEST(LoopbackHost, AcceptsOnlyLoopbackNamesWithAnyPort) {
    // A port is optional but must be a number in range once the colon is there: 123456 is above
    // 65535. IPv6 needs its brackets, so a bare ::1 is refused.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},        {"127.0.0.1:30000", true},   {"localhost", true},
        {"LocalHost:8080", true},   {"[::1]", true},             {"[::1]:30000", true},
        {"127.0.0.1:", false},      {"127.0.0.1:abc", false},    {"127.0.0.1:123456", false},
        {"127.0.0.2", false},       {"127.0.0.1.evil.com", false}, {"localhost.evil.com", false},
        {"evil.com", false},        {"", false},                 {"::1", false},
        {"0.0.0.0", false},         {"localhost:80:80", false},  {"127.0.0.1 ", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_loopback_host(host), expected) << '"' << host << '"';
}

TEST(LoopbackOrigin, AcceptsHttpAndHttpsLoopbackOriginsOnly) {
    // An origin is scheme, host and optional port with nothing after it, so a path makes it fail.
    // Browsers send the word null for opaque origins.
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1", true},          {"http://localhost:3000", true},  {"https://[::1]:8443", true},
        {"HTTP://LOCALHOST", true},          {"null", false},                  {"http://evil.com", false},
        {"http://localhost.evil.com", false}, {"file://", false},              {"http://127.0.0.1/path", false},
        {"ws://localhost", false},           {"", false},                      {"http://", false},
    };
    for (const auto& [origin, expected] : cases)
        EXPECT_EQ(is_loopback_origin(origin), expected) << '"' << origin << '"';
}

}  // namespace
}  // namespace qel::http
