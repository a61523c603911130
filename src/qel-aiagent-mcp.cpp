// The service's entry: logging, PATH, then the HTTP control service on one event loop until it stops.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "handle/defaultagent.hpp"
#include "handle/http_handler.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/log_setup.hpp"
#include "platform/log/logging.hpp"
#include "platform/proc/environment.hpp"
#include "platform/proc/server_groups.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// After an interrupt, how long requests in progress may take before they are cancelled, and how
// long the cancelled ones may take before the process gives up on them.
constexpr auto interrupt_grace = 10s;
constexpr auto cancel_grace = 5s;
// How long the connection workers may take to close their connections once cancelled.
constexpr auto worker_close_limit = 10s;

// Until the service is built, nothing needs an orderly stop (no instance file, no child, no
// connection), while the start may be slow (a settings database locked by its writer, a large
// configuration): an interrupt or SIGTERM then ends the start at once.
extern "C" void leave_during_start(int) {
    static const char message[] = "qel-aiagent-mcp: interrupted during the start\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(0);
}

void stop_start_on_signals() {
    struct sigaction action {};
    action.sa_handler = leave_during_start;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// SIGINT and SIGTERM once the service is built: the first stops the server gracefully, a second
// one (or the grace running out) cancels what still runs.
class StopSignals {
   public:
    explicit StopSignals(const asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}

    bool received() const { return received_; }
    // Takes the signals over from the start-up handler and stops `service` on them.
    static void arm(const std::shared_ptr<StopSignals>& self, HttpService& service) {
        self->service_ = &service;
        if (self->signals_) return;
        self->signals_.emplace(self->executor_, SIGINT, SIGTERM);
        asio::co_spawn(self->executor_, watch(self), asio::detached);
    }
    void detach() { service_ = nullptr; }
    // Ends watch() once the service has stopped by itself.
    void cancel() {
        cancelled_ = true;
        if (signals_) signals_->cancel();
        timer_.cancel();
    }

   private:
    // Takes its owner along, so that a wake-up after the service's end finds a live object.
    static awaitable<void> watch(std::shared_ptr<StopSignals> self) {
        auto [error, signal] = co_await self->signals_->async_wait(use_nothrow_awaitable);
        if (error || self->cancelled_) co_return;
        self->received_ = true;
        if (self->service_) self->service_->stop();

        self->timer_.expires_after(interrupt_grace);
        auto first = co_await (self->signals_->async_wait(use_nothrow_awaitable) ||
                               self->timer_.async_wait(use_nothrow_awaitable));
        (void)first;
        if (self->cancelled_) co_return;
        if (self->service_) self->service_->terminate();

        self->timer_.expires_after(cancel_grace);
        co_await self->timer_.async_wait(use_nothrow_awaitable);
        if (self->cancelled_) co_return;
        log::get("main")->error("The HTTP service did not stop after its requests were cancelled");
        ::_exit(1);
    }

    asio::any_io_executor executor_;
    std::optional<asio::signal_set> signals_;
    asio::steady_timer timer_;
    HttpService* service_ = nullptr;
    bool received_ = false;
    bool cancelled_ = false;
};

awaitable<void> run_http_service(const std::shared_ptr<StopSignals>& signals) {
    HttpService service;
    auto executor = co_await asio::this_coro::executor;
    service.register_agent("default-agent", std::make_shared<DefaultAgent>(executor));
    StopSignals::arm(signals, service);
    try {
        co_await service.run();
    } catch (...) {
        signals->detach();
        throw;
    }
    signals->detach();
}

// Connection workers still alive end by cancellation, which closes their connections and ends
// their child processes.
awaitable<void> cancel_background_tasks() {
    background_tasks().cancel_all();
    try {
        co_await with_timeout(background_tasks().join(), worker_close_limit);
    } catch (const TimeoutError&) {
        log::get("main")->warn("Connection workers still running after {} seconds", worker_close_limit.count());
    }
}

awaitable<int> serve() {
    auto executor = co_await asio::this_coro::executor;
    auto stop_signals = std::make_shared<StopSignals>(executor);
    StopSignals& signals = *stop_signals;
    // What servers start and leave behind comes back to us, to be reaped and ended at shutdown.
    proc::become_subreaper(executor, *log::get("main"));
    std::string failure;
    try {
        co_await run_http_service(stop_signals);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    signals.cancel();
    if (!failure.empty()) {
        log::get("main")->error("The service could not run: {}", failure);
        co_return 1;
    }
    co_await cancel_background_tasks();
    co_await proc::end_adopted_children(*log::get("main"), std::chrono::seconds(1));
    if (signals.received()) log::get("main")->info("HTTP service stopped\n");
    co_return 0;
}

}  // namespace
}  // namespace qel

int main() {
    qel::stop_start_on_signals();
    try {
        qel::configure_logging();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qel-aiagent-mcp: cannot configure logging: %s\n", error.what());
        return 1;
    }
    qel::setup_environment();
    // Large buffers (a big message, its answer) get pages of their own that go back to the system
    // when freed. Left alone, glibc raises this threshold after each large free, and the next
    // large buffers stay in the heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // A client that goes away mid-answer must cost that answer, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    qel::asio::io_context context;
    int status = 1;
    qel::asio::co_spawn(context, qel::serve(), [&](std::exception_ptr error, int result) {
        status = error ? 1 : result;
        context.stop();
    });
    context.run();
    return status;
}
