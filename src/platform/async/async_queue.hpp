// Unbounded FIFO queue between coroutines of one event loop.
//
// pop() waits without limit and honours cancellation; an item is taken only by a popper that
// actually resumes, so a cancelled pop never loses an item.
#pragma once

#include <deque>
#include <exception>
#include <list>
#include <optional>

#include <boost/system/system_error.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/cancellation.hpp"

namespace qel {

template <class T>
class AsyncQueue {
   public:
    explicit AsyncQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    void push(T item) {
        items_.push_back(std::move(item));
        wake_one(false);
    }

    // Hands the item to a waiting popper within the caller's step (AsyncEvent::set_and_resume):
    // for a producer whose own state is settled, on a path every message takes.
    void push_and_resume(T item) {
        items_.push_back(std::move(item));
        wake_one(true);
    }

    std::optional<T> try_pop() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Throws system_error(operation_aborted) when cancelled while waiting.
    awaitable<T> pop() {
        while (items_.empty()) {
            AsyncEvent wakeup{executor_};
            auto position = waiters_.insert(waiters_.end(), &wakeup);
            std::exception_ptr failure;
            try {
                co_await wakeup.wait();
            } catch (...) {
                failure = std::current_exception();
            }
            waiters_.erase(position);
            const bool asked_to_stop = co_await cancelled();
            if (asked_to_stop) {
                // Pass a wake-up we may have consumed on to the next waiter.
                if (!items_.empty()) wake_one(false);
                if (!failure) failure = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
                std::rethrow_exception(failure);
            }
        }
        T item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

   private:
    void wake_one(bool resume_now) {
        for (AsyncEvent* waiter : waiters_) {
            if (!waiter->is_set()) {
                if (resume_now) waiter->set_and_resume();
                else waiter->set();
                return;
            }
        }
    }

    asio::any_io_executor executor_;
    std::deque<T> items_;
    std::list<AsyncEvent*> waiters_;
};

}  // namespace qel
