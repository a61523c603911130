// Waits at most a given time for an awaitable.
//
// The operation's own failure is reported at once. When the limit runs out, the operation has
// been cancelled (terminal cancellation) and has finished before TimeoutError is thrown; it
// returns in time only if the operation honours terminal cancellation.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>

// parallel_group.hpp uses the completion-token machinery without including it (Boost 1.81).
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "platform/async/asio.hpp"

namespace qel {

class TimeoutError : public std::runtime_error {
   public:
    explicit TimeoutError(std::chrono::steady_clock::duration limit)
        : std::runtime_error("operation timed out"), limit_(limit) {}
    std::chrono::steady_clock::duration limit() const { return limit_; }

   private:
    std::chrono::steady_clock::duration limit_;
};

template <class T>
awaitable<T> with_timeout(awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer{executor, limit};
    auto [order, operation_error, result, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !timer_error) throw TimeoutError{limit};
    if (operation_error) std::rethrow_exception(operation_error);
    co_return std::move(result);
}

inline awaitable<void> with_timeout(awaitable<void> operation, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer{executor, limit};
    auto [order, operation_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !timer_error) throw TimeoutError{limit};
    if (operation_error) std::rethrow_exception(operation_error);
}

}  // namespace qel
