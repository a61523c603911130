#include "platform/mcp/http_pool.hpp"

#include <cstdlib>
#include <string_view>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/cancellation.hpp"

namespace qel::mcp {

namespace {
// QEL_HTTP_KEEP_ALIVE=0: a new connection for every request, for a server or proxy that mishandles
// kept-alive connections (and to measure what keeping them saves).
bool keep_connections() {
    const char* setting = std::getenv("QEL_HTTP_KEEP_ALIVE");
    // Only the exact text "0" turns reuse off; an unset variable or any other value leaves it on.
    return !(setting && std::string_view(setting) == "0");
}

// Node's servers close idle connections after 5 s by default; one idle longer than this is more
// likely closed than not, so it is not worth a failed attempt.
constexpr auto max_idle_age = std::chrono::seconds(4);
// Tied to the default, not to the limit a pool was built with: a pool with 8 slots still keeps at
// most 4 idle connections.
constexpr std::size_t max_idle_connections = HttpPool::default_max_in_flight;
}  // namespace

// Lives in the frame of a queued acquire(). `granted` is what separates being handed a slot from a
// deadline, a cancellation or a closed pool, since each of them ends the timer wait.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wakeup;
    bool granted = false;
};

struct PoolState {
    PoolState(asio::any_io_executor executor_, HttpUrl origin_, std::size_t max_in_flight_, std::size_t max_waiting_bytes_)
        : executor(std::move(executor_)),
          origin(std::move(origin_)),
          max_in_flight(max_in_flight_ == 0 ? 1 : max_in_flight_),
          max_waiting_bytes(max_waiting_bytes_) {}

    struct Idle {
        std::unique_ptr<HttpConnection> connection;
        std::chrono::steady_clock::time_point since;
    };

    asio::any_io_executor executor;
    HttpUrl origin;
    // At least 1: with a limit of 0, acquire() would queue every request, and no lease would exist
    // to free a slot.
    std::size_t max_in_flight;
    std::size_t max_waiting_bytes;
    // Read once for the pool's life, not on every request.
    const bool keep_alive = keep_connections();
    // Counts slots, not open connections: one still connecting, or granted to a waiter that has
    // not resumed yet, is included.
    std::size_t in_use = 0;
    std::size_t waiting_bytes = 0;
    bool closed = false;
    std::list<Idle> idle;
    std::list<Waiter*> waiters;
    std::list<HttpConnection*> active;  // connections of leases, closed by close()

    // A slot became free: it goes straight to the oldest waiter, so that late arrivals cannot
    // overtake the queue.
    void free_slot() {
        if (!waiters.empty()) {
            Waiter* next = waiters.front();
            waiters.pop_front();
            // The slot changes hands without touching in_use: with 4 in use and one waiter, the
            // count stays at 4. The flag is set before the wake-up so that acquire() finds it,
            // even if the timer had just expired.
            next->granted = true;
            next->wakeup.cancel();
            return;
        }
        --in_use;
    }

    void forget_active(HttpConnection* connection) { active.remove(connection); }
};

HttpPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      reused_(other.reused_),
      holds_slot_(other.holds_slot_) {
    other.pool_.reset();
    // Without this the moved-from lease would free the same slot a second time when destroyed.
    other.holds_slot_ = false;
}

HttpPool::Lease& HttpPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Running the destructor first closes the connection and frees the slot this lease held
        // before it takes over the other one. The self-check above keeps a lease from destroying
        // what it is about to move.
        this->~Lease();
        new (this) Lease(std::move(other));
    }
    return *this;
}

HttpPool::Lease::~Lease() {
    if (connection_) connection_->close();
    // The lock fails once the pool's state is gone; then there is no slot to give back and only
    // the connection is closed.
    if (auto pool = pool_.lock()) {
        if (connection_) pool->forget_active(connection_.get());
        if (holds_slot_) pool->free_slot();
    }
    connection_.reset();
    holds_slot_ = false;
}

HttpPool::HttpPool(asio::any_io_executor executor, HttpUrl origin, std::size_t max_in_flight,
                   std::size_t max_waiting_bytes)
    : state_(std::make_shared<PoolState>(std::move(executor), std::move(origin), max_in_flight, max_waiting_bytes)) {}

HttpPool::~HttpPool() { close(); }

awaitable<HttpPool::Lease> HttpPool::acquire(clock::time_point deadline, std::size_t message_bytes) {
    auto state = state_;
    if (state->closed) throw TransportError("connection pool closed");
    if (state->in_use >= state->max_in_flight || !state->waiters.empty()) {
        if (state->waiting_bytes + message_bytes > state->max_waiting_bytes)
            throw PoolOverflow(fmt::format("more than {} bytes of messages waiting to be sent", state->max_waiting_bytes));
        Waiter waiter{state->executor};
        waiter.wakeup.expires_at(deadline);
        auto position = state->waiters.insert(state->waiters.end(), &waiter);
        state->waiting_bytes += message_bytes;
        co_await waiter.wakeup.async_wait(use_nothrow_awaitable);
        state->waiting_bytes -= message_bytes;
        if (!waiter.granted) {
            state->waiters.erase(position);
            co_await throw_if_cancelled();
            if (state->closed) throw TransportError("connection pool closed");
            throw TransportError(fmt::format("no free connection within the time limit ({} in flight)", state->in_use));
        }
        if (state->closed) {
            state->free_slot();
            throw TransportError("connection pool closed");
        }
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            state->free_slot();  // granted just as we were cancelled: pass it on
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    } else {
        ++state->in_use;
    }

    // From here on the slot is ours; the lease gives it back however this ends.
    Lease lease;
    lease.pool_ = state;
    lease.holds_slot_ = true;
    const auto now = clock::now();
    while (!state->idle.empty()) {
        auto candidate = std::move(state->idle.back());
        state->idle.pop_back();
        if (now - candidate.since < max_idle_age && candidate.connection->open_and_quiet()) {
            lease.connection_ = std::move(candidate.connection);
            lease.reused_ = true;
            state->active.push_back(lease.connection_.get());
            break;
        }
        candidate.connection->close();
    }
    if (!lease.connection_) co_await reconnect(lease, deadline);
    co_return lease;
}

awaitable<void> HttpPool::reconnect(Lease& lease, clock::time_point deadline) {
    auto state = state_;
    if (state->closed) throw TransportError("connection pool closed");
    if (lease.connection_) {
        state->forget_active(lease.connection_.get());
        lease.connection_->close();
    }
    lease.connection_ = std::make_unique<HttpConnection>(state->executor, state->origin);
    lease.reused_ = false;
    state->active.push_back(lease.connection_.get());
    co_await lease.connection_->connect(deadline);
    if (state->closed) throw TransportError("connection pool closed");
}

void HttpPool::release(Lease lease, bool keep_alive) {
    auto& state = *state_;
    // The lease is taken by value, so returning early destroys it, which closes the connection and
    // frees the slot in whichever pool it came from.
    if (!lease.connection_ || lease.pool_.lock() != state_) return;
    if (!keep_alive || state.closed || !state.keep_alive) return;  // the lease's destructor closes it
    state.forget_active(lease.connection_.get());
    // Put in the idle list before the slot is freed, so that a waiter woken by free_slot() can
    // pick up this very connection.
    state.idle.push_back({std::move(lease.connection_), clock::now()});
    // The front entry has been idle longest, so a fifth connection pushes out the oldest one.
    if (state.idle.size() > max_idle_connections) {
        state.idle.front().connection->close();
        state.idle.pop_front();
    }
    // The slot is freed by hand on the next line, so the lease's destructor must not do it again.
    lease.holds_slot_ = false;
    state.free_slot();
}

void HttpPool::close() noexcept {
    auto& state = *state_;
    if (state.closed) return;
    // Set first, so that whatever wakes from the calls below finds the pool closed. Leases and
    // waiters are not removed here: each takes itself off its list when its owner resumes or drops
    // it.
    state.closed = true;
    for (auto& entry : state.idle) entry.connection->close();
    state.idle.clear();
    for (HttpConnection* connection : state.active) connection->close();
    for (Waiter* waiter : state.waiters) waiter->wakeup.cancel();
}

}  // namespace qel::mcp
