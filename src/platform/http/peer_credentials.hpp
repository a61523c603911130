// Which user owns the far end of a loopback TCP connection.
//
// TCP has no SO_PEERCRED; on loopback both sockets live in this machine's table, so the kernel's
// listing of TCP sockets (/proc/net/tcp) names the owner of the peer's socket: the entry whose
// local address is our remote endpoint and whose remote address is our local endpoint.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace qel::http {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// The owner's uid of the IPv4 socket bound to `socket_local` and connected to `socket_remote`, as
// listed in a /proc/net/tcp text; nullopt when no entry matches.
std::optional<uid_t> find_tcp_socket_owner(std::istream& listing, const TcpEndpoint& socket_local,
                                           const TcpEndpoint& socket_remote);

// The uid owning the peer socket of our connection from `local` (our end) to `remote` (theirs);
// nullopt when the kernel does not list it (IPv6, or the peer is already gone).
std::optional<uid_t> tcp_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace qel::http
