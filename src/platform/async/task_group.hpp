// Long-lived background tasks that can be cancelled one by one or all together, and awaited.
//
// The connection workers run here, so that an interrupt of the whole service can cancel every
// one of them and wait until each has closed its connection.
#pragma once

#include <list>
#include <memory>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"

namespace qel {

// One spawned task: cancel it, ask whether it ended, wait for its end.
class BackgroundTask {
   public:
    explicit BackgroundTask(const asio::any_io_executor& executor);
    void cancel(asio::cancellation_type type = asio::cancellation_type::terminal);
    bool finished() const { return finished_.is_set(); }
    // Waits until the task has ended (however it ended). Honours cancellation of the waiter.
    awaitable<void> wait();

   private:
    friend class TaskGroup;
    void mark_finished();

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

// The process-wide group of connection workers.
TaskGroup& background_tasks();

}  // namespace qel
