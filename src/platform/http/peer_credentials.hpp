// Which user owns the far end of a loopback TCP connection.
//
// TCP has no SO_PEERCRED; on loopback both sockets live in this machine's socket table, so the
// kernel can name the owner of the peer's socket: the one whose local address is our remote
// endpoint and whose remote address is our local endpoint. We ask the kernel for exactly that
// socket over netlink (sock_diag), a hash lookup; only where netlink is not available do we fall
// back to reading the whole /proc/net/tcp listing, which grows with every socket on the machine
// (TIME_WAIT ones included) and made every new connection slow.
//
// Fail-closed: a socket that cannot be found, or that no process holds open any more (a closed
// socket lingering in TIME_WAIT or FIN_WAIT2 is listed with uid 0), yields nullopt.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace qel::http {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// The owner's uid of the IPv4 socket bound to `socket_local` and connected to `socket_remote`, as
// listed in a /proc/net/tcp text; nullopt when no entry matches or the entry has no inode (no
// process holds the socket).
std::optional<uid_t> find_tcp_socket_owner(std::istream& listing, const TcpEndpoint& socket_local,
                                           const TcpEndpoint& socket_remote);

// The same question asked of the kernel over a NETLINK_SOCK_DIAG socket (IPv4 and IPv6).
// `available` is set to false when this process cannot use sock_diag at all (no netlink support,
// not permitted); the answer is then nullopt and means nothing.
std::optional<uid_t> sock_diag_socket_owner(const TcpEndpoint& socket_local, const TcpEndpoint& socket_remote,
                                            bool& available);

// The uid owning the peer socket of our connection from `local` (our end) to `remote` (theirs);
// nullopt when the kernel does not know it (the peer is already gone, or, without netlink, IPv6).
std::optional<uid_t> tcp_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace qel::http
