#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "handle/http_handler.hpp"
#include "log_capture.hpp"

namespace qel {
namespace {

using Kind = PortSetting::Kind;

TEST(PortSetting, ParsesBaseTenWithSpaceAndSign) {
    struct Case {
        const char* text;
        Kind kind;
        int port;
    };
    const Case cases[] = {
        {nullptr, Kind::unset, 0},
        {"", Kind::unset, 0},
        {"30000", Kind::valid, 30000},
        {" 30001 ", Kind::valid, 30001},
        {"\t42\n", Kind::valid, 42},
        {"+80", Kind::valid, 80},
        {"0", Kind::valid, 0},
        {"-0", Kind::valid, 0},
        {"65535", Kind::valid, 65535},
        {"007", Kind::valid, 7},
        {"65536", Kind::out_of_range, 0},
        {"-1", Kind::out_of_range, 0},
        {"99999999999999999999999", Kind::out_of_range, 0},
        {"abc", Kind::invalid, 0},
        {"12ab", Kind::invalid, 0},
        {"1.5", Kind::invalid, 0},
        {"0x50", Kind::invalid, 0},
        {"   ", Kind::invalid, 0},
        {"+", Kind::invalid, 0},
        {"- 5", Kind::invalid, 0},
        {"3 0", Kind::invalid, 0},
    };
    for (const auto& c : cases) {
        const auto setting = parse_port_setting(c.text);
        const std::string shown = c.text ? std::string("\"") + c.text + "\"" : "unset";
        EXPECT_EQ(setting.kind, c.kind) << shown;
        if (c.kind == Kind::valid) {
            EXPECT_EQ(setting.port, c.port) << shown;
        }
    }
}

// A socket bound (not listening) on 127.0.0.1 at a port the system chose.
struct HeldPort {
    int fd = -1;
    int port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

TEST(PickFreePort, DrawsAgainPastABoundPort) {
    HeldPort taken;
    HeldPort other;
    const int free_port = other.port;
    ::close(other.fd);
    other.fd = -1;
    std::vector<int> draws{taken.port, taken.port, free_port};
    std::size_t next = 0;
    EXPECT_EQ(pick_free_port([&] { return draws.at(next++); }, 10), free_port);
    EXPECT_EQ(next, 3u);
    EXPECT_FALSE(can_bind_loopback(taken.port));
}

TEST(PickFreePort, GivesUpAfterTheAttempts) {
    HeldPort taken;
    int draws = 0;
    EXPECT_THROW(pick_free_port([&] { ++draws; return taken.port; }, 5), std::runtime_error);
    EXPECT_EQ(draws, 5);
}

class FindAvailablePort : public ::testing::Test {
   protected:
    void TearDown() override { ::unsetenv("AGENT_SERVER_PORT"); }
};

TEST_F(FindAvailablePort, UsesTheVariableOrWarnsAndDraws) {
    struct Case {
        const char* value;  // nullptr: unset
        int expected;       // -1: a random port in 30000..40000
        const char* warning;
    };
    const Case cases[] = {
        {nullptr, -1, nullptr},
        {"", -1, nullptr},
        {"0", 0, nullptr},
        {" 31234 ", 31234, nullptr},
        {"70000", -1, "AGENT_SERVER_PORT value 70000 is out of the valid range (0-65535)"},
        {"-5", -1, "AGENT_SERVER_PORT value -5 is out of the valid range (0-65535)"},
        {"letters", -1, "AGENT_SERVER_PORT value 'letters' is not a valid number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ::setenv("AGENT_SERVER_PORT", c.value, 1);
        else
            ::unsetenv("AGENT_SERVER_PORT");
        test::LogCapture logs;
        HttpService service;
        if (c.expected >= 0) {
            EXPECT_EQ(service.port, c.expected);
        } else {
            EXPECT_GE(service.port, 30000);
            EXPECT_LE(service.port, 40000);
        }
        if (c.warning) {
            EXPECT_EQ(logs.count(std::string("server - WARNING - ") + c.warning), 1u);
            EXPECT_EQ(logs.count("using a random port"), 1u);
        } else {
            EXPECT_EQ(logs.count("WARNING"), 0u);
        }
    }
}

}  // namespace
}  // namespace qel
