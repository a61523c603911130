// A result that is delivered exactly once and awaited by one coroutine at a time.
//
// The pending-request entries of the session and the queued writes of the stdio transport both
// need "complete once, by whichever comes first: the answer, a failure, the end of the
// connection". The first set_value/set_error wins; later ones are ignored and report false.
// wait() honours cancellation of the waiter (throws operation_aborted) and is resumed through the
// timer, so a completion never runs the waiter inline.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "platform/async/asio.hpp"

namespace qel::mcp {

template <class T>
class Completion {
   public:
    explicit Completion(const asio::any_io_executor& executor)
        : wakeup_(executor, asio::steady_timer::time_point::max()) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    bool set_value(T value) {
        if (done_) return false;
        value_.emplace(std::move(value));
        finish();
        return true;
    }

    bool set_error(std::exception_ptr error) {
        if (done_) return false;
        error_ = std::move(error);
        finish();
        return true;
    }

    bool done() const { return done_; }

    awaitable<T> wait() {
        while (!done_) {
            co_await wakeup_.async_wait(use_nothrow_awaitable);
            auto state = co_await asio::this_coro::cancellation_state;
            if (!done_ && state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (error_) std::rethrow_exception(error_);
        co_return std::move(*value_);
    }

   private:
    void finish() {
        done_ = true;
        wakeup_.cancel();
    }

    asio::steady_timer wakeup_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

// A completion without a value.
struct Done {};
using Signal = Completion<Done>;

}  // namespace qel::mcp
