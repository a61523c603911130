#include "platform/async/task_group.hpp"

namespace qel {

BackgroundTask::BackgroundTask(const asio::any_io_executor& executor)
    : finished_timer_(executor, asio::steady_timer::time_point::max()) {}

void BackgroundTask::cancel(asio::cancellation_type type) {
    if (!finished_) signal_.emit(type);
}

void BackgroundTask::mark_finished() {
    finished_ = true;
    finished_timer_.cancel();
}

awaitable<void> BackgroundTask::wait() {
    while (!finished_) {
        co_await finished_timer_.async_wait(use_nothrow_awaitable);
        auto state = co_await asio::this_coro::cancellation_state;
        if (!finished_ && state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

std::shared_ptr<BackgroundTask> TaskGroup::spawn(const asio::any_io_executor& executor, awaitable<void> task) {
    auto handle = std::make_shared<BackgroundTask>(executor);
    auto position = tasks_.insert(tasks_.end(), handle);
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
