// A plain blocking TCP connection to 127.0.0.1, for what an HTTP library would not do: keeping
// connections open without a request, sending half a request, watching for the peer's close.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qel::test {

class RawConnection {
   public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&&) = delete;
    RawConnection(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0 && connected_; }
    bool send(std::string_view data);
    // One response: its header and a Content-Length body, or whatever arrived before the peer
    // closed or `limit` passed.
    std::string read_response(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Everything until the peer closes or `limit` passes.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Whether the peer closed (or reset) the connection within `limit`; reads and drops data.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void close();

   private:
    // Reads what is available within the deadline; false when the peer closed or the time ran out.
    bool read_some(std::string& into, std::chrono::steady_clock::time_point deadline, bool& closed);

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace qel::test
