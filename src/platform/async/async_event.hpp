// A one-shot event among coroutines of one event loop: set once, awaited by any number.
//
// The waits of the queue, the lock, the completions and the task handles are all this one wait.
// The event keeps its waiters' completion handlers itself (no timer, so no timer queue and no
// timerfd update per wait). set() posts them: whoever sets the event finishes its own step first,
// unless it asks for set_and_resume(), which resumes them within its own step.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/asio.hpp"

namespace qel {

class AsyncEvent {
   private:
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
    // (Boost 1.81's erased handler takes an lvalue of its own type for a new handler to wrap, and
    // its move assignment does just that, without end: the holders below are only ever
    // move-constructed or swapped.)
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        Waiter(std::uint64_t id, Handler handler) : id(id), handler(std::move(handler)) {}
        Waiter(Waiter&&) noexcept = default;
        Waiter& operator=(Waiter&&) = delete;
        Waiter(const Waiter&) = delete;
    };
    struct Resumption {
        Handler handler;
        boost::system::error_code error;
        Resumption(Handler handler, boost::system::error_code error) : handler(std::move(handler)), error(error) {}
        Resumption(Resumption&&) noexcept = default;
        Resumption(const Resumption&) = delete;
        void operator()() { std::move(handler)(error); }
    };

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                const std::uint64_t id = next_id_++;
                // The erased handler puts a cancellation state of its own in the waiter's slot:
                // ours goes into that state's slot, which is the one it forwards to.
                Handler erased(std::move(handler));
                auto slot = asio::get_associated_cancellation_slot(erased);
                if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
                waiters_.push_back(Waiter{id, std::move(erased)});
            },
            token);
    }

   public:
    explicit AsyncEvent(const asio::any_io_executor& executor) : executor_(executor) {}
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;
    // Waiters still there end with operation_aborted.
    ~AsyncEvent() { complete_all(asio::error::shut_down, false); }

    // Wakes every waiter, in a later step of the loop; later calls do nothing.
    void set() { set_with(false); }

    // Wakes every waiter before returning, within the caller's step. Only for a caller that is
    // done with its own state, since a waiter may come straight back to it: it saves a turn of
    // the loop on a path that every message takes.
    void set_and_resume() { set_with(true); }

    bool is_set() const { return set_; }

    // Returns once the event is set (at once when it is). Whichever comes first decides: a waiter
    // that is cancelled before then, or whose event is destroyed, gets
    // system_error(operation_aborted); one that is cancelled once the event is set returns.
    // (Nothing here looks at the event after the wait: it may be gone by then.)
    awaitable<void> wait() {
        if (set_) co_return;
        auto [error] = co_await async_wait(use_nothrow_awaitable);
        if (error) throw boost::system::system_error(asio::error::operation_aborted);
    }

   private:
    void set_with(bool resume_now) {
        if (set_) return;
        set_ = true;
        complete_all({}, resume_now);
    }

    void cancel(std::uint64_t id) {
        for (std::size_t i = 0; i < waiters_.size(); ++i) {
            if (waiters_[i].id != id) continue;
            // To the end, keeping the others in order, and off.
            for (std::size_t j = i; j + 1 < waiters_.size(); ++j) {
                std::swap(waiters_[j].id, waiters_[j + 1].id);
                waiters_[j].handler.swap(waiters_[j + 1].handler);
            }
            Handler handler = std::move(waiters_.back().handler);
            waiters_.pop_back();
            finish(executor_, std::move(handler), asio::error::operation_aborted, false);
            return;
        }
    }

    // (A waiter resumed at once may end the event's owner: nothing here touches the event after
    // the first resumption.)
    void complete_all(boost::system::error_code error, bool resume_now) {
        auto waiters = std::move(waiters_);
        waiters_.clear();
        const auto executor = executor_;
        for (auto& waiter : waiters) finish(executor, std::move(waiter.handler), error, resume_now);
    }

    // (Every waiter runs on this event's loop, which is also where the event is set.)
    static void finish(const asio::any_io_executor& executor, Handler handler, boost::system::error_code error,
                       bool resume_now) {
        // The slot still names this event; the waiter may outlive it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        if (resume_now) std::move(handler)(error);
        else asio::post(executor, Resumption(std::move(handler), error));
    }

    asio::any_io_executor executor_;
    std::vector<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
    bool set_ = false;
};

}  // namespace qel
