// FIFO, non-re-entrant admission among coroutines of one event loop: a counting semaphore, and
// the mutex that is its one-place case.
//
// A release hands the place straight to the oldest waiter, so a late arrival can never overtake
// the queue. Waiting honours cancellation (the waiter leaves the queue and gets operation_aborted);
// a grant that races a cancellation still yields the permit, so a place is never lost.
// The semaphore must outlive its waiters and permits: owners that may drop it while others wait
// (a table of per-server locks) hold it by shared_ptr and keep a copy across the wait.
#pragma once

#include <cstddef>
#include <list>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"

namespace qel {

class AsyncSemaphore {
   public:
    // One place held; released when it is destroyed or release() is called.
    class Permit {
       public:
        Permit() = default;
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release() {
            if (owner_) std::exchange(owner_, nullptr)->release_one();
        }
        bool owns_lock() const { return owner_ != nullptr; }

       private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        AsyncSemaphore* owner_ = nullptr;
    };

    AsyncSemaphore(asio::any_io_executor executor, std::size_t places)
        : executor_(std::move(executor)), places_(places) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits in arrival order; throws system_error(operation_aborted) when cancelled while waiting.
    awaitable<Permit> acquire();
    bool try_acquire_now() {
        if (in_use_ >= places_) return false;
        ++in_use_;
        return true;
    }
    std::size_t places() const { return places_; }
    std::size_t in_use() const { return in_use_; }
    std::size_t waiting() const { return waiters_.size(); }

   private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : granted(executor) {}
        AsyncEvent granted;  // set by release_one(), which hands the place over
    };

    void release_one();

    asio::any_io_executor executor_;
    std::size_t places_;
    std::size_t in_use_ = 0;
    std::list<Waiter*> waiters_;
};

class AsyncMutex : public AsyncSemaphore {
   public:
    using Guard = Permit;

    explicit AsyncMutex(asio::any_io_executor executor) : AsyncSemaphore(std::move(executor), 1) {}

    awaitable<Guard> lock() { return acquire(); }
    bool try_lock_now() { return try_acquire_now(); }
    bool locked() const { return in_use() != 0; }
};

}  // namespace qel
