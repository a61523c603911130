#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/http/peer_credentials.hpp"

namespace qel::http {
namespace {

using asio::ip::tcp;

const char* listing =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:7530 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:D431 0100007F:7530 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:7530 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
    "   3: 0100007F:D432 0100007F:7530 01 00000000:00000000 00:00000000 00000000 65534        0 4 1\n"
    "   4: garbage line\n";

TEST(FindTcpSocketOwner, MatchesBothEndsOfTheEntry) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    struct Case {
        unsigned short local_port, remote_port;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {0xD431, 0x7530, 1000},   // the client socket of connection 1
        {0xD432, 0x7530, 65534},  // another user's client
        {0x7530, 0xD431, 0},      // our own end of connection 1
        {0xD433, 0x7530, std::nullopt},
    };
    for (const auto& c : cases) {
        std::istringstream text(listing);
        EXPECT_EQ(find_tcp_socket_owner(text, {loopback, c.local_port}, {loopback, c.remote_port}), c.owner)
            << c.local_port << " -> " << c.remote_port;
    }
    std::istringstream listener_text(listing);
    EXPECT_EQ(find_tcp_socket_owner(listener_text, {loopback, 0x7530}, {asio::ip::make_address("0.0.0.0"), 0}), 0u);
    std::istringstream text(listing);
    EXPECT_EQ(find_tcp_socket_owner(text, {asio::ip::make_address("::1"), 0xD431}, {loopback, 0x7530}), std::nullopt);
}

// A listener on 127.0.0.1; accepts one connection and reports its peer's uid.
struct Listener {
    asio::io_context context;
    tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    std::optional<uid_t> accept_and_look_up() {
        tcp::socket socket = acceptor.accept();
        return tcp_peer_uid(socket.local_endpoint(), socket.remote_endpoint());
    }
};

TEST(TcpPeerUid, NamesTheOwnerOfOurOwnClientSocket) {
    Listener listener;
    tcp::socket client{listener.context};
    client.connect({asio::ip::make_address("127.0.0.1"), listener.port()});
    EXPECT_EQ(listener.accept_and_look_up(), ::getuid());
}

TEST(TcpPeerUid, NamesAnotherUsersClient) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Listener listener;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // nobody/nogroup; connect, then hold the connection until the parent closes the pipe.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        ::close(ready[1]);
        char byte;
        (void)::read(ready[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[0]);
    EXPECT_EQ(listener.accept_and_look_up(), uid_t{65534});
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qel::http
