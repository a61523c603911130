// Telling our own cancellation from a failure. A coroutine that was asked to stop (a client that
// went away, an interrupt of the service) sees its operations fail with operation_aborted; such a
// failure is passed on to whoever cancelled, never reported as an error of the work.
#pragma once

#include <exception>

#include "platform/async/asio.hpp"

namespace qel {

// Whether the running coroutine was asked to stop.
inline awaitable<bool> cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// After a failed operation: passes the caller's cancellation on as system_error(operation_aborted),
// so that it is not mistaken for a failure of the operation.
inline awaitable<void> throw_if_cancelled() {
    const bool asked_to_stop = co_await cancelled();
    if (asked_to_stop) throw boost::system::system_error(asio::error::operation_aborted);
}

// Rethrows `failure` when the running coroutine was asked to stop; returns otherwise.
inline awaitable<void> pass_on_cancellation(std::exception_ptr failure) {
    // (No co_await inside a condition: g++ 12 miscompiles it in a short-circuit expression.)
    if (!failure) co_return;
    const bool asked_to_stop = co_await cancelled();
    if (asked_to_stop) std::rethrow_exception(failure);
}

}  // namespace qel
