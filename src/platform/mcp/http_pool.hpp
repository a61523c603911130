// A small pool of keep-alive HTTP/1.1 connections to one origin, shared by the messages that one
// remote MCP transport sends.
//
// It does two things: consecutive requests reuse a connection instead of paying a new TCP (and
// TLS) handshake each, and no more than `max_in_flight` requests are in flight at once, whatever
// a server provokes (a flood of server-to-client pings must not become a flood of sockets).
// Further requests wait in arrival order. What waits is bounded too: beyond `max_waiting_bytes`
// of queued message text, acquire() fails with PoolOverflow and the owner treats its connection
// as broken.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/mcp/http_connection.hpp"
#include "platform/mcp/transport.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {

class PoolOverflow : public TransportError {
   public:
    using TransportError::TransportError;
};

class HttpPool {
   public:
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t default_max_in_flight = 4;
    static constexpr std::size_t default_max_waiting_bytes = 16u * 1024u * 1024u;

    HttpPool(asio::any_io_executor executor, HttpUrl origin, std::size_t max_in_flight = default_max_in_flight,
             std::size_t max_waiting_bytes = default_max_waiting_bytes);
    HttpPool(const HttpPool&) = delete;
    HttpPool& operator=(const HttpPool&) = delete;
    ~HttpPool();

    // One slot of the pool with its connection. Give it back with release(); a lease that is
    // dropped instead closes its connection and frees the slot.
    class Lease {
       public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();

        HttpConnection& connection() { return *connection_; }
        explicit operator bool() const { return connection_ != nullptr; }
        // Whether the connection has carried a request before (a failure on it before any answer
        // may just mean that the server closed it while it was idle).
        bool reused() const { return reused_; }

       private:
        friend class HttpPool;
        std::weak_ptr<struct PoolState> pool_;
        std::unique_ptr<HttpConnection> connection_;
        bool reused_ = false;
        bool holds_slot_ = false;
    };

    // Waits for a free slot (FIFO), then yields an idle connection or a new one connected before
    // `deadline`. `message_bytes` counts toward the waiting bound while it waits. Throws
    // TransportError (connect failures as HttpConnection::connect reports them, PoolOverflow, or
    // "closed"); system_error(operation_aborted) when cancelled.
    awaitable<Lease> acquire(clock::time_point deadline, std::size_t message_bytes = 0);
    // A fresh connection in place of a stale reused one, in the same slot.
    awaitable<void> reconnect(Lease& lease, clock::time_point deadline);

    // Returns the slot; the connection is kept for the next request when `keep_alive` (the answer
    // was read completely and the server did not ask to close).
    void release(Lease lease, bool keep_alive);

    // Closes every connection, idle or in use (their operations fail with operation_aborted), and
    // fails every waiter and later acquire(). Never throws.
    void close() noexcept;

   private:
    std::shared_ptr<struct PoolState> state_;
};

}  // namespace qel::mcp
