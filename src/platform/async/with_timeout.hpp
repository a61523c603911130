// Waits at most a given time for an awaitable.
//
// The operation's own failure is reported at once. When the limit runs out, the operation has
// been cancelled (terminal cancellation) and has finished before TimeoutError is thrown; it
// returns in time only if the operation honours terminal cancellation.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "platform/async/asio.hpp"
#include "platform/async/stoppable.hpp"

namespace qel {

class TimeoutError : public std::runtime_error {
   public:
    explicit TimeoutError(std::chrono::steady_clock::duration limit)
        : std::runtime_error("operation timed out"), limit_(limit) {}
    std::chrono::steady_clock::duration limit() const { return limit_; }

   private:
    std::chrono::steady_clock::duration limit_;
};

namespace detail {

// The time limit of one with_timeout: the timer emits `stop` when it runs out.
struct Deadline {
    Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
        : timer(executor, limit) {}
    asio::steady_timer timer;
    asio::cancellation_signal stop;
    bool expired = false;
};

inline std::shared_ptr<Deadline> start_deadline(const asio::any_io_executor& executor,
                                                std::chrono::steady_clock::duration limit) {
    auto deadline = std::make_shared<Deadline>(executor, limit);
    deadline->timer.async_wait([deadline](boost::system::error_code error) {
        if (error) return;
        deadline->expired = true;
        deadline->stop.emit(asio::cancellation_type::terminal);
    });
    return deadline;
}

}  // namespace detail

template <class T>
awaitable<T> with_timeout(awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    auto deadline = detail::start_deadline(co_await asio::this_coro::executor, limit);
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await await_stoppable(std::move(operation), deadline->stop);
            deadline->timer.cancel();
            if (!deadline->expired) co_return;
        } else {
            T result = co_await await_stoppable(std::move(operation), deadline->stop);
            deadline->timer.cancel();
            if (!deadline->expired) co_return result;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    deadline->timer.cancel();
    if (deadline->expired) throw TimeoutError{limit};
    std::rethrow_exception(failure);
}

}  // namespace qel
