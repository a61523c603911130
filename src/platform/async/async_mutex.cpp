/*
 * Gives the lock out at once when it is free; otherwise a waiter in the coroutine's own frame
 * joins the list until unlock() pops and wakes it.
 */
#include "platform/async/async_mutex.hpp"

namespace qel {

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard{this};
    }
    Waiter waiter{executor_};
    auto position = waiters_.insert(waiters_.end(), &waiter);
    // Leaves the queue however this frame ends (cancellation, destruction of the frame).
    struct Registration {
        AsyncMutex& mutex;
        Waiter& waiter;
        std::list<Waiter*>::iterator position;
        bool handed_out = false;
        ~Registration() {
            // A set event means unlock() already popped this entry, so position must not be erased
            // again.
            if (waiter.granted.is_set()) {
                if (!handed_out) mutex.unlock();
            } else {
                mutex.waiters_.erase(position);
            }
        }
    } registration{*this, waiter, position};

    co_await waiter.granted.wait();
    registration.handed_out = true;
    co_return Guard{this};
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // locked_ stays true, so a newcomer queues even before this waiter resumes.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted.set();
}

}  // namespace qel
