// The keep-alive connection pool of the remote transports: slots handed out in arrival order,
// idle connections reused, waiting bounded, and close() ending everything that waits.
#include "platform/mcp/http_pool.hpp"

#include <gtest/gtest.h>

#include "sse_test_peer.hpp"

namespace qel::mcp {
namespace {

using namespace qel::mcp::testing;
using clock = std::chrono::steady_clock;

// Accepts every connection on 127.0.0.1 and keeps it open, silent.
struct SilentServer {
    // Port 0 lets the system pick a free port, which origin() reads back from the acceptor.
    explicit SilentServer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) { accept(); }
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            // Keeping the socket keeps the connection open; dropping it would close the pool's
            // idle connection. The size of the vector is also the tests' count of connections
            // made.
            sockets.push_back(std::move(socket));
            accept();
        });
    }
    HttpUrl origin() const {
        return *parse_http_url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    }
    asio::ip::tcp::acceptor acceptor;
    std::vector<asio::ip::tcp::socket> sockets;
};

// Runs the coroutine to its end on the calling thread, for 20 seconds at most, and rethrows what
// escaped it. The closure must outlive its coroutine, which reaches the captures through it;
// `body` stays in this frame until the loop has returned.
template <class F>
void run_on(asio::io_context& io, F body) {
    bool finished = false;
    std::exception_ptr escaped;
    asio::co_spawn(io, body(), [&](std::exception_ptr error) {
        finished = true;
        escaped = error;
        io.stop();  // the server's accept never ends by itself
    });
    io.run_for(20s);
    EXPECT_TRUE(finished) << "did not finish";
    if (escaped) std::rethrow_exception(escaped);
}

TEST(HttpPoolSlots, WaitersAreServedInArrivalOrderAndIdleConnectionsReused) {
    asio::io_context io;
    SilentServer server(io);
    std::vector<int> order;
    bool reused = false;
    std::size_t accepted = 0;
    run_on(io, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        HttpPool pool(ex, server.origin(), 1);
        auto first = co_await pool.acquire(clock::now() + 5s);
        int finished = 0;
        // The waiters queue up behind the only slot, held by `first`. `i` is captured by value
        // because the loop has moved on by the time a waiter resumes.
        for (int i = 1; i <= 3; ++i)
            asio::co_spawn(ex, [&, i]() -> awaitable<void> {
                auto lease = co_await pool.acquire(clock::now() + 5s);
                order.push_back(i);
                if (i == 3) reused = lease.reused();
                pool.release(std::move(lease), true);
                ++finished;
            }, asio::detached);
        // Gives all three waiters time to queue, so that an early grant would show in `order`.
        asio::steady_timer pause{ex, 50ms};
        co_await pause.async_wait(use_nothrow_awaitable);
        EXPECT_TRUE(order.empty()) << "a waiter got a slot that was not free";
        pool.release(std::move(first), true);
        // The waiters refer to the pool and to locals of this coroutine, so it must not end before
        // they have.
        while (finished < 3) {
            pause.expires_after(10ms);
            co_await pause.async_wait(use_nothrow_awaitable);
        }
        accepted = server.sockets.size();
        pool.close();
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(reused);
    // Four leases, the first and the three waiters', over a single accept.
    EXPECT_EQ(accepted, 1u) << "every request should have used the one kept-alive connection";
}

TEST(HttpPoolSlots, WithKeepAliveSwitchedOffEveryRequestGetsAConnectionOfItsOwn) {
    asio::io_context io;
    SilentServer server(io);
    // Starts as true so that the check below cannot pass unless the body has set it.
    bool reused = true;
    std::size_t accepted = 0;
    ::setenv("QEL_HTTP_KEEP_ALIVE", "0", 1);
    run_on(io, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The variable is set before the pool exists and cleared after the run, so it holds
        // whenever the pool looks at it.
        HttpPool pool(ex, server.origin(), 1);
        pool.release(co_await pool.acquire(clock::now() + 5s), true);
        auto second = co_await pool.acquire(clock::now() + 5s);
        reused = second.reused();
        // A connect can complete before the server's accept handler has run; the pause lets the
        // second socket reach the vector.
        asio::steady_timer pause{ex, 50ms};
        co_await pause.async_wait(use_nothrow_awaitable);
        accepted = server.sockets.size();
        pool.close();
    });
    ::unsetenv("QEL_HTTP_KEEP_ALIVE");
    EXPECT_FALSE(reused);
    EXPECT_EQ(accepted, 2u);
}

TEST(HttpPoolSlots, WaitingIsBoundedAndCloseEndsEveryWaiter) {
    asio::io_context io;
    SilentServer server(io);
    std::string overflow, after_close;
    run_on(io, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // One slot and at most 100 bytes waiting. The first waiter brings 80 and fits; the second
        // would make it 160 and is refused at once.
        HttpPool pool(ex, server.origin(), 1, 100);
        auto held = co_await pool.acquire(clock::now() + 5s);
        asio::co_spawn(ex, [&]() -> awaitable<void> {
            try {
                co_await pool.acquire(clock::now() + 5s, 80);
            } catch (const TransportError& error) {
                after_close = error.what();
            }
        }, asio::detached);
        // The first waiter must be queued, with its 80 bytes counted, before the second one asks.
        asio::steady_timer pause{ex, 20ms};
        co_await pause.async_wait(use_nothrow_awaitable);
        try {
            co_await pool.acquire(clock::now() + 5s, 80);
        } catch (const PoolOverflow& error) {
            overflow = error.what();
        }
        // Closed while `held` is still lent out, so the waiter can only have been ended by the
        // close and not by a freed slot.
        pool.close();
        // Lets the waiter resume and store its message while the locals it refers to still exist.
        pause.expires_after(20ms);
        co_await pause.async_wait(use_nothrow_awaitable);
    });
    EXPECT_EQ(overflow, "more than 100 bytes of messages waiting to be sent");
    EXPECT_EQ(after_close, "connection pool closed");
}

}  // namespace
}  // namespace qel::mcp
