// A one-shot event among coroutines of one event loop: set once, awaited by any number.
//
// The waits of the queue, the lock, the completions and the task handles are all this one wait.
// Waiters are resumed through a timer that never expires and is cancelled on set(), so set()
// never runs a waiter inline: whoever sets the event finishes its own step first.
#pragma once

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace qel {

class AsyncEvent {
   public:
    explicit AsyncEvent(const asio::any_io_executor& executor)
        : wakeup_(executor, asio::steady_timer::time_point::max()) {}
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    // Wakes every waiter; later calls do nothing.
    void set() {
        if (set_) return;
        set_ = true;
        wakeup_.cancel();
    }

    bool is_set() const { return set_; }

    // Returns once the event is set (at once when it is). A waiter that is cancelled before then
    // gets system_error(operation_aborted); one that is cancelled as the event is set returns.
    awaitable<void> wait() {
        while (!set_) {
            co_await wakeup_.async_wait(use_nothrow_awaitable);
            if (!set_) co_await throw_if_cancelled();
        }
    }

   private:
    asio::steady_timer wakeup_;
    bool set_ = false;
};

}  // namespace qel
