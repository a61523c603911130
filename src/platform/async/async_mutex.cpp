#include "platform/async/async_mutex.hpp"

namespace qel {

awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    if (in_use_ < places_ && waiters_.empty()) {
        ++in_use_;
        co_return Permit{this};
    }
    Waiter waiter{executor_};
    auto position = waiters_.insert(waiters_.end(), &waiter);
    // Leaves the queue however this frame ends (cancellation, destruction of the frame).
    struct Registration {
        AsyncSemaphore& semaphore;
        Waiter& waiter;
        std::list<Waiter*>::iterator position;
        bool handed_out = false;
        ~Registration() {
            if (waiter.granted.is_set()) {
                if (!handed_out) semaphore.release_one();
            } else {
                semaphore.waiters_.erase(position);
            }
        }
    } registration{*this, waiter, position};

    co_await waiter.granted.wait();
    registration.handed_out = true;
    co_return Permit{this};
}

void AsyncSemaphore::release_one() {
    if (waiters_.empty()) {
        --in_use_;
        return;
    }
    // The place passes on without being freed: in_use_ stays.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted.set();
}

}  // namespace qel
