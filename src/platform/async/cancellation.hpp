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

// Rethrows `failure` when the running coroutine was asked to stop; returns otherwise.
inline awaitable<void> pass_on_cancellation(std::exception_ptr failure) {
    // (No co_await inside a condition: g++ 12 miscompiles it in a short-circuit expression.)
    if (!failure) co_return;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
}

}  // namespace qel
