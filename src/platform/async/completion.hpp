// A result that is delivered exactly once and awaited by one coroutine at a time.
//
// The pending-request entries of the session and the worker's replies both need "complete once,
// by whichever comes first: the answer, a failure, the end of the connection". The first
// set_value/set_error wins; later ones are ignored and report false. wait() honours cancellation
// of the waiter (throws operation_aborted) and runs inline from the completion only when it is
// set_value_and_resume.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "platform/async/async_event.hpp"

namespace qel {

template <class T>
class Completion {
   public:
    explicit Completion(const asio::any_io_executor& executor) : done_(executor) {}

    bool set_value(T value) {
        if (done_.is_set()) return false;
        value_.emplace(std::move(value));
        done_.set();
        return true;
    }

    // The same, resuming the waiter before returning (AsyncEvent::set_and_resume).
    bool set_value_and_resume(T value) {
        if (done_.is_set()) return false;
        value_.emplace(std::move(value));
        done_.set_and_resume();
        return true;
    }

    bool set_error(std::exception_ptr error) {
        if (done_.is_set()) return false;
        error_ = std::move(error);
        done_.set();
        return true;
    }

    bool done() const { return done_.is_set(); }

    awaitable<T> wait() {
        co_await done_.wait();
        if (error_) std::rethrow_exception(error_);
        co_return std::move(*value_);
    }

   private:
    AsyncEvent done_;
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace qel
