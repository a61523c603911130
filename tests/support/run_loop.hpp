// Running one coroutine on an io_context with a deadline, for unit tests of asynchronous code.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"

namespace qel::test {

// Runs `task` on `context` until it finishes and returns its result (rethrowing its exception).
// When `limit` passes first the test fails and nullopt is returned; the context is stopped, so
// whatever still waits in it never resumes.
template <class T>
std::optional<T> run_until_done(asio::io_context& context, awaitable<T> task,
                                std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    // Shared with the completion, which may still run later if the deadline passed.
    struct State {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    asio::co_spawn(context, std::move(task), [state, &context](std::exception_ptr error, T value) {
        state->done = true;
        state->failure = error;
        if (!error) state->result = std::move(value);
        context.stop();
    });
    context.restart();
    context.run_for(limit);
    if (!state->done) {
        ADD_FAILURE() << "the task did not finish in time";
        context.stop();
        return std::nullopt;
    }
    if (state->failure) std::rethrow_exception(state->failure);
    return std::move(state->result);
}

// The same for a task without a result; true when it finished in time.
inline bool run_until_done(asio::io_context& context, awaitable<void> task,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    auto wrapped = [](awaitable<void> inner) -> awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    return run_until_done<bool>(context, wrapped(std::move(task)), limit).has_value();
}

}  // namespace qel::test
