// POST /shutdown on the built service: the answer, the withdrawn instance file, the exit status,
// and the watchdog that ends a stop that does not complete.
#include <gtest/gtest.h>

#include "raw_connection.hpp"
#include "service_process.hpp"
#include "wait.hpp"

namespace qel::test {
namespace {

// Sends POST /shutdown to a freshly started service process and judges the stop from outside, by
// the reply, the exit status, the log and the instance file. The reply arrives before the process
// ends, so both tests wait for the exit before they check what is left behind. One stop completes
// and ends with status 0; the other is held open by an unfinished request and ends with status 1.
TEST(Shutdown, AnswersWithdrawsTheInstanceFileAndExitsZero) {
    ServiceProcess service;
    ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
    ASSERT_TRUE(std::filesystem::exists(instance_file()));

    const auto reply = service.client().request("POST", "/shutdown", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"success","message":"Server is shutting down"})");
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(instance_file()));
    EXPECT_TRUE(std::filesystem::exists(instance_file().parent_path()));

    const auto log = service.log_text();
    // The position carries over from one search to the next, so a line that comes too early counts
    // as missing.
    std::size_t at = 0;
    for (const char* expected : {"server - INFO - Received shutdown request (Thread ID: ",
                                 "server - INFO - Starting graceful shutdown...",
                                 "server - INFO - Cleaning up agent: default-agent",
                                 "server - INFO - Server shutdown initiated"}) {
        at = log.find(expected, at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << expected;
        if (at == std::string::npos) break;
    }
    EXPECT_EQ(log.find("Force exit"), std::string::npos);
    // A stop by signal logs this line; a stop by request ends without it.
    EXPECT_EQ(log.find("HTTP service stopped"), std::string::npos);
}

TEST(Shutdown, TheWatchdogEndsAStopThatARequestHoldsOpen) {
    ServiceProcess service;
    ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
    // A request whose body never completes keeps its connection busy through the stop.
    RawConnection holder(service.port());
    // Only 8 of the 100 announced body bytes are sent, and holder stays in scope until the exit
    // has been seen.
    ASSERT_TRUE(holder.send("POST /list_servers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 100\r\n\r\n{\"agent_"));

    const auto reply = service.client().request("POST", "/shutdown", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_NE(service.log_text().find("server - WARNING - Force exit over 3 seconds."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(instance_file()));
}

}  // namespace
}  // namespace qel::test
