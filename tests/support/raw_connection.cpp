#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qel::test {

RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() { close(); }

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(std::exchange(other.connected_, false)) {}

void RawConnection::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    connected_ = false;
}

bool RawConnection::send(std::string_view data) {
    while (!data.empty()) {
        const ssize_t count = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

bool RawConnection::read_some(std::string& into, std::chrono::steady_clock::time_point deadline, bool& closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char buffer[16384];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) {
        closed = true;
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(count));
    return true;
}

std::string RawConnection::read_response(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    bool closed = false;
    while (read_some(data, deadline, closed)) {
        const auto end_of_header = data.find("\r\n\r\n");
        if (end_of_header == std::string::npos) continue;
        std::size_t length = 0;
        const auto header = data.substr(0, end_of_header);
        for (std::string_view name : {"Content-Length:", "content-length:"}) {
            if (auto at = header.find(name); at != std::string::npos)
                length = std::stoul(header.substr(at + name.size()));
        }
        if (data.size() >= end_of_header + 4 + length) break;
    }
    return data;
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    bool closed = false;
    while (read_some(data, deadline, closed)) {
    }
    return data;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    bool closed = false;
    while (read_some(data, deadline, closed)) {
    }
    return closed;
}

}  // namespace qel::test
