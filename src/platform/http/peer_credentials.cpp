#include "platform/http/peer_credentials.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::http {
namespace {

// "0100007F:7530": the address as the kernel's in-memory 32-bit word in hex, then the port in hex.
bool parse_address(const std::string& text, std::uint32_t& address, unsigned& port) {
    const auto colon = text.find(':');
    if (colon != 8) return false;
    try {
        address = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon), nullptr, 16));
        port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::uint32_t kernel_word(const boost::asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();  // network order, as the kernel stores it
    std::uint32_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    return word;
}

// One netlink socket per thread, opened on first use and kept: a lookup is then one sendto and one
// recv. The kernel answers a sock_diag request within the sendto, so the answer is already queued
// when recv runs; the receive limit only guards against the unexpected.
class DiagSocket {
   public:
    ~DiagSocket() { close(); }

    // -1 with errno set when no socket can be had.
    int get() {
        if (fd_ >= 0) return fd_;
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return -1;
        const timeval limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd_;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint32_t next_sequence() { return ++sequence_; }

   private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

thread_local DiagSocket diag_socket;

bool netlink_unavailable(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EPERM || error == EACCES;
}

// Both ends as IPv4 (mapped IPv6 addresses unwrapped, as the kernel keeps such sockets in the same
// table under their IPv4 addresses), or both as IPv6; false for a mixed pair.
bool fill_socket_id(inet_diag_req_v2& request, const TcpEndpoint& socket_local, const TcpEndpoint& socket_remote) {
    auto local = socket_local.address();
    auto remote = socket_remote.address();
    if (local.is_v6() && local.to_v6().is_v4_mapped())
        local = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, local.to_v6());
    if (remote.is_v6() && remote.to_v6().is_v4_mapped())
        remote = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, remote.to_v6());
    if (local.is_v4() != remote.is_v4()) return false;
    request.id.idiag_sport = htons(socket_local.port());
    request.id.idiag_dport = htons(socket_remote.port());
    if (local.is_v4()) {
        request.sdiag_family = AF_INET;
        const auto source = local.to_v4().to_bytes();
        const auto destination = remote.to_v4().to_bytes();
        std::memcpy(request.id.idiag_src, source.data(), source.size());
        std::memcpy(request.id.idiag_dst, destination.data(), destination.size());
    } else {
        request.sdiag_family = AF_INET6;
        const auto source = local.to_v6().to_bytes();
        const auto destination = remote.to_v6().to_bytes();
        std::memcpy(request.id.idiag_src, source.data(), source.size());
        std::memcpy(request.id.idiag_dst, destination.data(), destination.size());
    }
    return true;
}

enum class Outcome { found, not_found, socket_failed };

Outcome ask_kernel(int fd, std::uint32_t sequence, const inet_diag_req_v2& request, uid_t& owner) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return Outcome::socket_failed;

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return Outcome::socket_failed;
        }
        int remaining = static_cast<int>(received);
        // NLMSG_OK compares the header's unsigned length with the signed remainder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
#pragma GCC diagnostic pop
            if (header->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return Outcome::not_found;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Outcome::not_found;
            const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The kernel falls back to a listener on the asked-for local port when no connection
            // matches; only the connection itself counts.
            if (answer->idiag_state == TCP_LISTEN || answer->id.idiag_sport != request.id.idiag_sport ||
                answer->id.idiag_dport != request.id.idiag_dport)
                return Outcome::not_found;
            // No inode: nobody holds the socket any more. Closed sockets in TIME_WAIT (or FIN_WAIT2
            // after close) are listed with uid 0, which must not pass for root.
            if (answer->idiag_inode == 0) return Outcome::not_found;
            owner = static_cast<uid_t>(answer->idiag_uid);
            return Outcome::found;
        }
    }
}

std::optional<uid_t> scan_proc(const TcpEndpoint& socket_local, const TcpEndpoint& socket_remote) {
    std::ifstream listing("/proc/net/tcp");
    if (!listing) return std::nullopt;
    return find_tcp_socket_owner(listing, socket_local, socket_remote);
}

}  // namespace

std::optional<uid_t> find_tcp_socket_owner(std::istream& listing, const TcpEndpoint& socket_local,
                                           const TcpEndpoint& socket_remote) {
    if (!socket_local.address().is_v4() || !socket_remote.address().is_v4()) return std::nullopt;
    const auto local_word = kernel_word(socket_local.address().to_v4());
    const auto remote_word = kernel_word(socket_remote.address().to_v4());
    std::string line;
    std::getline(listing, line);  // column titles
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        long uid = -1;
        unsigned long timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        std::uint32_t local_address, remote_address;
        unsigned local_port, remote_port;
        if (!parse_address(local, local_address, local_port) || !parse_address(remote, remote_address, remote_port))
            continue;
        if (local_address == local_word && local_port == socket_local.port() && remote_address == remote_word &&
            remote_port == socket_remote.port())
            return uid >= 0 && inode != 0 ? std::optional<uid_t>(static_cast<uid_t>(uid)) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<uid_t> sock_diag_socket_owner(const TcpEndpoint& socket_local, const TcpEndpoint& socket_remote,
                                            bool& available) {
    available = true;
    inet_diag_req_v2 request{};
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fill_socket_id(request, socket_local, socket_remote)) return std::nullopt;
    // A socket that failed once (a full receive queue, an odd error) is replaced and asked again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = diag_socket.get();
        if (fd < 0) {
            if (netlink_unavailable(errno)) available = false;
            return std::nullopt;
        }
        uid_t owner = 0;
        switch (ask_kernel(fd, diag_socket.next_sequence(), request, owner)) {
            case Outcome::found:
                return owner;
            case Outcome::not_found:
                return std::nullopt;
            case Outcome::socket_failed:
                diag_socket.close();
                break;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote) {
    bool available = true;
    auto owner = sock_diag_socket_owner(remote, local, available);
    if (!available) return scan_proc(remote, local);
    return owner;
}

}  // namespace qel::http
