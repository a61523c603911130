#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string_view>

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
    "   4: 0100007F:D434 0100007F:7530 06 00000000:00000000 03:00000000 00000000     0        0 0 1\n"
    "   5: garbage line\n";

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
        {0xD434, 0x7530, std::nullopt},  // closed, lingering in TIME_WAIT: listed as uid 0 without inode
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

// A listener on a loopback address (127.0.0.1 unless told); accepts one connection and reports its
// peer's uid.
struct Listener {
    asio::io_context context;
    tcp::acceptor acceptor;
    explicit Listener(const char* address = "127.0.0.1") : acceptor{context, {asio::ip::make_address(address), 0}} {}
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    std::optional<uid_t> accept_and_look_up() {
        tcp::socket socket = acceptor.accept();
        return tcp_peer_uid(socket.local_endpoint(), socket.remote_endpoint());
    }
};

bool ipv6_loopback_usable() {
    asio::io_context context;
    boost::system::error_code error;
    tcp::acceptor probe{context};
    probe.open(tcp::v6(), error);
    if (!error) probe.bind({asio::ip::make_address("::1"), 0}, error);
    return !error;
}

// The kernel's own lookup, both address families: a live loopback connection of ours is found from
// either end, a port nobody uses and a client that has closed its socket are not.
TEST(SockDiagSocketOwner, FindsLiveLoopbackSocketsOnly) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        if (std::string_view(address) == "::1" && !ipv6_loopback_usable()) {
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
        Listener listener(address);
        tcp::socket client{listener.context};
        client.connect({asio::ip::make_address(address), listener.port()});
        tcp::socket server = listener.acceptor.accept();
        const auto client_end = client.local_endpoint();
        const auto server_end = server.local_endpoint();

        bool available = false;
        EXPECT_EQ(sock_diag_socket_owner(client_end, server_end, available), ::getuid());
        ASSERT_TRUE(available) << "sock_diag is not usable here";
        EXPECT_EQ(sock_diag_socket_owner(server_end, client_end, available), ::getuid());
        EXPECT_EQ(tcp_peer_uid(server_end, client_end), ::getuid());

        // Ports nobody connected from, held by us so that no other socket takes them meanwhile: one
        // only bound, one listening (the kernel's lookup falls back to listeners by local port).
        for (const bool listening : {false, true}) {
            SCOPED_TRACE(listening ? "listening" : "bound");
            tcp::acceptor unused{listener.context};
            unused.open(listener.acceptor.local_endpoint().protocol());
            unused.bind({asio::ip::make_address(address), 0});
            if (listening) unused.listen();
            const TcpEndpoint nobody{asio::ip::make_address(address), unused.local_endpoint().port()};
            EXPECT_EQ(sock_diag_socket_owner(nobody, server_end, available), std::nullopt);
            EXPECT_EQ(tcp_peer_uid(server_end, nobody), std::nullopt);
        }

        // Closed by its owner: the kernel keeps the socket for a while (FIN_WAIT, TIME_WAIT), held
        // by no process and listed under uid 0, which must not pass for root.
        client.close();
        EXPECT_EQ(tcp_peer_uid(server_end, client_end), std::nullopt);
    }
}

// A client on an IPv6 socket reaching the IPv4 listener through a mapped address (::ffff:127.0.0.1).
TEST(SockDiagSocketOwner, FindsAMappedIpv6Client) {
    if (!ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 on this machine";
    Listener listener;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(listener.port());
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listener.accept_and_look_up(), ::getuid());
    ::close(fd);
}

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
        // Returns at the parent's end of the pipe, whatever it read.
        if (::read(ready[0], &byte, 1) < 0) ::_exit(0);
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
