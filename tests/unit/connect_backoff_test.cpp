// The wait after failed connects: how it grows, what is answered meanwhile, what ends it.
#include <gtest/gtest.h>

#include "handle/connect_backoff.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectBackoff::Clock;

TEST(ConnectBackoff, EachFailureDoublesTheWaitUpToFiveMinutes) {
    ConnectBackoff backoff;
    Clock::time_point now{};
    // The wait after the 1st, 2nd, ... failure in a row, each failure coming when the last wait is over.
    const std::chrono::seconds waits[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        backoff.failed("npx", "Failed to start process \"npx\": offline", now);
        ASSERT_TRUE(backoff.refusal("npx", now + wait - 1ms));
        EXPECT_FALSE(backoff.refusal("npx", now + wait));
        now += wait;
    }
    EXPECT_FALSE(backoff.refusal("other", now));
}

TEST(ConnectBackoff, AnswersTheRememberedFailureWithItsAgeUntilForgotten) {
    ConnectBackoff backoff;
    const Clock::time_point seen{};
    backoff.failed("a", "the server process exited with status 1", seen);
    EXPECT_EQ(backoff.refusal("a", seen + 3500ms),
              "the server process exited with status 1 (seen 3 s ago; tried again in 7 s, or at once on /start_server)");
    EXPECT_EQ(backoff.refusal("a", seen),
              "the server process exited with status 1 (seen 0 s ago; tried again in 10 s, or at once on /start_server)");
    // A failure after a forget starts again at the first wait.
    backoff.failed("a", "again", seen);
    backoff.failed("a", "again", seen);
    backoff.forget("a");
    EXPECT_FALSE(backoff.refusal("a", seen));
    backoff.failed("a", "again", seen);
    EXPECT_FALSE(backoff.refusal("a", seen + 10s));
}

}  // namespace
}  // namespace qel
