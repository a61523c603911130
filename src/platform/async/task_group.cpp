#include "platform/async/task_group.hpp"

#include <boost/system/system_error.hpp>

namespace qel {
namespace {

using TaskList = std::list<std::shared_ptr<BackgroundTask>>;

void cancel_each(TaskList tasks, asio::cancellation_type type) {
    // (A copy: a task that ends while we emit removes itself from the original.)
    for (auto& task : tasks) task->cancel(type);
}

awaitable<void> wait_until_empty(const TaskList& tasks) {
    while (!tasks.empty()) {
        auto next = tasks.front();
        co_await next->wait();
    }
}

}  // namespace

void BackgroundTask::cancel(asio::cancellation_type type) {
    if (!finished_.is_set()) signal_.emit(type);
}

std::shared_ptr<BackgroundTask> TaskGroup::spawn(const asio::any_io_executor& executor, awaitable<void> task) {
    auto handle = std::make_shared<BackgroundTask>(executor);
    auto position = tasks_.insert(tasks_.end(), handle);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(handle->signal_.slot(), [this, handle, position](std::exception_ptr) {
                       tasks_.erase(position);
                       handle->finished_.set();
                   }));
    return handle;
}

void TaskGroup::cancel_all(asio::cancellation_type type) { cancel_each(tasks_, type); }

awaitable<void> TaskGroup::join() { return wait_until_empty(tasks_); }

struct TaskScope::State {
    explicit State(const asio::any_io_executor& executor_) : executor(executor_) {}
    asio::any_io_executor executor;
    TaskList parts;
    std::exception_ptr failure;
    std::function<void(std::exception_ptr)> on_failure;

    void failed(std::exception_ptr error) {
        if (failure) return;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) return;
        } catch (...) {
        }
        failure = error;
        cancel_each(parts, asio::cancellation_type::terminal);
        if (on_failure) on_failure(failure);
    }
};

TaskScope::TaskScope(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

std::shared_ptr<BackgroundTask> TaskScope::spawn(awaitable<void> task) {
    auto handle = std::make_shared<BackgroundTask>(state_->executor);
    auto position = state_->parts.insert(state_->parts.end(), handle);
    asio::co_spawn(state_->executor, std::move(task),
                   asio::bind_cancellation_slot(handle->signal_.slot(),
                                                [state = state_, handle, position](std::exception_ptr error) {
                                                    state->parts.erase(position);
                                                    if (error) state->failed(error);
                                                    handle->finished_.set();
                                                }));
    return handle;
}

void TaskScope::cancel_all(asio::cancellation_type type) { cancel_each(state_->parts, type); }

void TaskScope::on_failure(std::function<void(std::exception_ptr)> handler) { state_->on_failure = std::move(handler); }

awaitable<void> TaskScope::join() {
    auto state = state_;
    co_await wait_until_empty(state->parts);
    if (state->failure) std::rethrow_exception(state->failure);
}

awaitable<void> TaskScope::settle() {
    auto state = state_;
    co_await wait_until_empty(state->parts);
}

std::size_t TaskScope::running() const { return state_->parts.size(); }

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

TaskGroup& background_tasks() {
    static TaskGroup group;
    return group;
}

}  // namespace qel
