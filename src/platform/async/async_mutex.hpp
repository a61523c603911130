// FIFO, non-re-entrant mutual exclusion among coroutines of one event loop.
//
// unlock() hands ownership straight to the oldest waiter, so a late arrival can never overtake
// the queue. Waiting honours cancellation (the waiter leaves the queue and gets operation_aborted);
// a grant that races a cancellation still yields the guard, so the lock is never lost.
// The mutex must outlive its waiters and guards: owners that may drop it while others wait
// (a table of per-server locks) hold it by shared_ptr and keep a copy across the wait.
#pragma once

#include <list>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"

namespace qel {

class AsyncMutex {
   public:
    class Guard {
       public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

       private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    explicit AsyncMutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits in arrival order; throws system_error(operation_aborted) when cancelled while waiting.
    awaitable<Guard> lock();
    bool try_lock_now() {
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    bool locked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

   private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : granted(executor) {}
        AsyncEvent granted;  // set by unlock(), which hands the lock over
    };

    void unlock();

    asio::any_io_executor executor_;
    bool locked_ = false;
    std::list<Waiter*> waiters_;
};

}  // namespace qel
