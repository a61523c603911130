// Long-lived background tasks that can be cancelled one by one or all together, and awaited.
//
// The connection workers run here, so that an interrupt of the whole service can cancel every
// one of them and wait until each has closed its connection.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"

namespace qel {

// One spawned task: cancel it, ask whether it ended, wait for its end.
class BackgroundTask {
   public:
    explicit BackgroundTask(const asio::any_io_executor& executor) : finished_(executor) {}
    void cancel(asio::cancellation_type type = asio::cancellation_type::terminal);
    bool finished() const { return finished_.is_set(); }
    // Waits until the task has ended (however it ended). Honours cancellation of the waiter.
    awaitable<void> wait() { return finished_.wait(); }

   private:
    friend class TaskGroup;
    friend class TaskScope;

    asio::cancellation_signal signal_;
    AsyncEvent finished_;
};

class TaskGroup {
   public:
    // Starts `task` on `executor`; the group keeps track of it until it ends. An exception that
    // escapes the task is swallowed (tasks report their own failures).
    std::shared_ptr<BackgroundTask> spawn(const asio::any_io_executor& executor, awaitable<void> task);

    // Emits the cancellation to every task still running.
    void cancel_all(asio::cancellation_type type = asio::cancellation_type::terminal);

    // Waits until every task spawned so far, and any spawned meanwhile, has ended.
    awaitable<void> join();

    std::size_t running() const { return tasks_.size(); }

   private:
    std::list<std::shared_ptr<BackgroundTask>> tasks_;
};

// The parts of one piece of work that stand or fall together (a connection's reader, writer and
// watchers): the first part that fails cancels the others, and the owner learns that failure.
// A part that ends by being cancelled (system_error operation_aborted) has not failed. Parts may
// outlive the scope object: they keep what they need themselves.
class TaskScope {
   public:
    explicit TaskScope(const asio::any_io_executor& executor);

    // Starts `task` as a part; the handle cancels it alone.
    std::shared_ptr<BackgroundTask> spawn(awaitable<void> task);

    // Emits the cancellation to every part still running.
    void cancel_all(asio::cancellation_type type = asio::cancellation_type::terminal);

    // Called once, with the first failure, after the other parts were told to stop. Must not throw.
    void on_failure(std::function<void(std::exception_ptr)> handler);

    // Waits until every part started so far, and any started meanwhile, has ended; then throws the
    // first failure, if one failed. Honours cancellation of the waiter.
    awaitable<void> join();
    // The same without the throw, for an owner that learns of the failure from on_failure.
    awaitable<void> settle();

    std::size_t running() const;

   private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a failure says (its what()), for a message.
std::string failure_text(std::exception_ptr failure);

// The process-wide group of connection workers.
TaskGroup& background_tasks();

}  // namespace qel
