// Unbounded FIFO queue between coroutines of one event loop.
//
// pop() waits without limit and honours cancellation; an item is taken only by a popper that
// actually resumes, so a cancelled pop never loses an item.
#pragma once

#include <deque>
#include <list>
#include <optional>

#include <boost/system/system_error.hpp>

#include "platform/async/asio.hpp"

namespace qel {

template <class T>
class AsyncQueue {
   public:
    explicit AsyncQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    void push(T item) {
        items_.push_back(std::move(item));
        wake_one();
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
            asio::steady_timer wakeup{executor_, asio::steady_timer::time_point::max()};
            auto position = waiters_.insert(waiters_.end(), &wakeup);
            co_await wakeup.async_wait(use_nothrow_awaitable);
            waiters_.erase(position);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                // Pass a wake-up we may have consumed on to the next waiter.
                if (!items_.empty()) wake_one();
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
        T item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

   private:
    void wake_one() {
        for (asio::steady_timer* waiter : waiters_) {
            if (waiter->expiry() != asio::steady_timer::time_point::min()) {
                waiter->expires_at(asio::steady_timer::time_point::min());  // also cancels the wait
                return;
            }
        }
    }

    asio::any_io_executor executor_;
    std::deque<T> items_;
    std::list<asio::steady_timer*> waiters_;
};

}  // namespace qel
