#include "platform/http/peer_credentials.hpp"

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
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        std::uint32_t local_address, remote_address;
        unsigned local_port, remote_port;
        if (!parse_address(local, local_address, local_port) || !parse_address(remote, remote_address, remote_port))
            continue;
        if (local_address == local_word && local_port == socket_local.port() && remote_address == remote_word &&
            remote_port == socket_remote.port() && uid >= 0)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote) {
    std::ifstream listing("/proc/net/tcp");
    if (!listing) return std::nullopt;
    return find_tcp_socket_owner(listing, remote, local);
}

}  // namespace qel::http
