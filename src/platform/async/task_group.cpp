/*
 * Runs coroutines behind shared handles: spawn() lists a handle, the completion handler unlists it
 * and sets its event, and cancel_all() and join() act on what is still listed.
 */
#include "platform/async/task_group.hpp"

namespace qel {

BackgroundTask::BackgroundTask(const asio::any_io_executor& executor)
    : finished_(executor) {}

void BackgroundTask::cancel(asio::cancellation_type type) {
    if (!finished_.is_set()) signal_.emit(type);
}

void BackgroundTask::mark_finished() { finished_.set(); }

awaitable<void> BackgroundTask::wait() { return finished_.wait(); }

std::shared_ptr<BackgroundTask> TaskGroup::spawn(const asio::any_io_executor& executor, awaitable<void> task) {
    auto handle = std::make_shared<BackgroundTask>(executor);
    auto position = tasks_.insert(tasks_.end(), handle);
    // The handler reaches the group through this, so the group must outlive its tasks. Its copy of
    // the handle keeps the signal and event alive even if the caller drops theirs.
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(handle->signal_.slot(), [this, handle, position](std::exception_ptr) {
                       tasks_.erase(position);
                       handle->mark_finished();
                   }));
    return handle;
}

void TaskGroup::cancel_all(asio::cancellation_type type) {
    // A task that ends while we emit removes itself; iterate over a snapshot.
    auto snapshot = tasks_;
    for (auto& task : snapshot) task->cancel(type);
}

awaitable<void> TaskGroup::join() {
    while (!tasks_.empty()) {
        auto next = tasks_.front();
        co_await next->wait();
    }
}

TaskGroup& background_tasks() {
    static TaskGroup group;
    return group;
}

}  // namespace qel
