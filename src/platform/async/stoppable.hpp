// Awaiting an operation that someone else may end early: a time limit, the stop of a server, a
// client that went away.
//
// The operation runs as a coroutine of its own, bound to `stop`: emitting `stop` cancels it, and
// so does the caller's own cancellation, which is passed on as it arrives. Unlike a parallel_group
// of the operation and a wait for the stop, nothing else has to finish first: the caller resumes
// in the turn the operation ends, and a failure of the operation is its own (operation_aborted
// when it honoured a cancellation).
#pragma once

#include "platform/async/asio.hpp"

namespace qel {

namespace detail {

// While it lives, a cancellation of the running coroutine is emitted on `target` too.
class ForwardCancellation {
   public:
    ForwardCancellation(asio::cancellation_slot slot, asio::cancellation_signal& target) : slot_(slot) {
        if (slot_.is_connected()) slot_.assign([&target](asio::cancellation_type type) { target.emit(type); });
    }
    ~ForwardCancellation() {
        if (slot_.is_connected()) slot_.clear();
    }
    ForwardCancellation(const ForwardCancellation&) = delete;
    ForwardCancellation& operator=(const ForwardCancellation&) = delete;

   private:
    asio::cancellation_slot slot_;
};

}  // namespace detail

// `stop` must outlive the call; emitting it after the operation ended does nothing.
template <class T>
awaitable<T> await_stoppable(awaitable<T> operation, asio::cancellation_signal& stop) {
    auto executor = co_await asio::this_coro::executor;
    const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    const detail::ForwardCancellation forward(caller.slot(), stop);
    // The spawned coroutine's handler stays in the slot after it ended; nothing must reach it then.
    struct Detach {
        asio::cancellation_signal& stop;
        ~Detach() { stop.slot().clear(); }
    } detach{stop};
    co_return co_await asio::co_spawn(executor, std::move(operation),
                                      asio::bind_cancellation_slot(stop.slot(), use_awaitable));
}

}  // namespace qel
