// Running a long computation (parsing or writing a large JSON document) away from the event
// loop, so that the one loop thread keeps answering (a /ping must not wait seconds behind a
// 64 MiB tool result being parsed).
//
//   json document = co_await run_off_loop([&text] { return parse(text); });
//
// The work runs on a small pool of its own threads; the coroutine resumes on its own executor
// with the result, or with the work's exception. The work must touch nothing the loop touches
// meanwhile (give it its inputs by value, or data the awaiting coroutine keeps alive and
// unchanged). It is not cancellable: a cancelled caller still waits for it to finish. The loop
// counts it as outstanding work, so the loop does not run out of work while it runs.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/asio.hpp"

namespace qel {

// The pool's executor (created on first use, two threads).
asio::any_io_executor offload_executor();

// Documents at least this large are worth a trip to the pool.
inline constexpr std::size_t offload_from_bytes = 256 * 1024;

template <class F>
awaitable<std::invoke_result_t<F&>> run_off_loop(F work) {
    using Result = std::invoke_result_t<F&>;
    auto loop = co_await asio::this_coro::executor;
    auto initiation = [](auto handler, F work, asio::any_io_executor loop) {
        auto busy = asio::prefer(loop, asio::execution::outstanding_work.tracked);
        asio::post(offload_executor(), [handler = std::move(handler), work = std::move(work), busy = std::move(busy)]() mutable {
            std::exception_ptr failure;
            std::optional<Result> result;
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            // Whatever the work held is released here, on its own thread, before the loop resumes.
            { [[maybe_unused]] F done = std::move(work); }
            // The work count goes with the answer and ends on the loop's thread: once the answer is
            // posted the loop may finish and its context be destroyed, so this thread must not
            // touch it again.
            const auto loop = asio::prefer(busy, asio::execution::outstanding_work.untracked);
            asio::post(loop, [handler = std::move(handler), failure, result = std::move(result),
                              busy = std::move(busy)]() mutable { std::move(handler)(failure, std::move(result)); });
        });
    };
    // (Awaited as a named object: g++ 12 may destroy a temporary of a co_await expression twice.)
    auto operation = asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
        std::move(initiation), use_awaitable, std::move(work), loop);
    auto outcome = co_await std::move(operation);
    co_return std::move(*outcome);
}

// `work` for an input of `bytes`: run here when the input is small, on the pool otherwise.
template <class F>
awaitable<std::invoke_result_t<F&>> run_off_loop_from(std::size_t bytes, F work) {
    if (bytes < offload_from_bytes) co_return work();
    co_return co_await run_off_loop(std::move(work));
}

// Gives freed memory back to the system after a large message: glibc keeps freed heap pages
// otherwise, and the service would stay hundreds of megabytes large after one big tool result.
void release_free_memory();

}  // namespace qel
