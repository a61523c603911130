#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/async_mutex.hpp"
#include "platform/async/async_queue.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/stoppable.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/with_timeout.hpp"
#include "run_loop.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Runs the loop until it runs out of work, failing the test if that takes unreasonably long.
void run_with_deadline(asio::io_context& io) {
    // Returns either when the time is up or when no work is left; only in the second case is the
    // context stopped, which tells a hanging coroutine from a finished run.
    io.run_for(20s);
    ASSERT_TRUE(io.stopped()) << "the loop did not finish";
}

// The timer uses the executor of the awaiting coroutine. Cancelling that coroutine ends the wait
// with operation_aborted as an exception, which the cancellation tests below rely on.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t{co_await asio::this_coro::executor, d};
    co_await t.async_wait(use_awaitable);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndHandsOverDirectly) {
    asio::io_context io;
    AsyncMutex mutex{io.get_executor()};
    std::vector<int> order;
    // A named lambda, because its coroutines reach the captured variables through the lambda
    // object, which therefore has to live until the loop has run.
    auto worker = [&](int id) -> awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(id);
        co_await sleep_for(1ms);
    };
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, worker(i), asio::detached);
    // A late arrival that finds the lock momentarily between owners must still queue behind them.
    asio::co_spawn(io, [&]() -> awaitable<void> {
        // Five holds of at least 1 ms each keep the lock busy for 5 ms or more, so an arrival
        // after about 2 ms normally meets a queue. A release that merely marked the lock as free
        // could let 99 in ahead of a waiter already chosen.
        co_await sleep_for(2ms);
        co_await worker(99);
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_FALSE(mutex.locked());
}

// Two places: two run at once, the others wait and are admitted in arrival order, one per place
// that comes free; a waiter that gives up leaves its turn to the next.
TEST(AsyncSemaphore, AdmitsUpToItsPlacesThenInArrivalOrder) {
    asio::io_context io;
    AsyncSemaphore places{io.get_executor(), 2};
    std::string events;
    std::vector<std::unique_ptr<AsyncEvent>> done;
    for (int i = 0; i < 5; ++i) done.push_back(std::make_unique<AsyncEvent>(io.get_executor()));
    auto worker = [&](int id) -> awaitable<void> {
        auto permit = co_await places.acquire();
        events += std::to_string(id) + "+ ";
        co_await done[id]->wait();
        events += std::to_string(id) + "- ";
    };
    asio::cancellation_signal give_up;
    for (int i = 0; i < 5; ++i)
        asio::co_spawn(io, worker(i), asio::bind_cancellation_slot(i == 3 ? give_up.slot() : asio::cancellation_slot(),
                                                                    asio::detached));
    std::vector<std::string> seen;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        // Every step runs whatever it set going before the next.
        const auto settle = [&]() -> awaitable<void> {
            for (int i = 0; i < 50; ++i) co_await asio::post(io, use_awaitable);
        };
        co_await settle();
        seen.push_back(events);
        give_up.emit(asio::cancellation_type::terminal);
        done[1]->set();
        co_await settle();
        seen.push_back(events);
        done[2]->set();
        co_await settle();
        seen.push_back(events);
        done[0]->set();
        done[4]->set();
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"0+ 1+ ", "0+ 1+ 1- 2+ ", "0+ 1+ 1- 2+ 2- 4+ "}));
    EXPECT_EQ(places.in_use(), 0u);
    EXPECT_EQ(places.waiting(), 0u);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndOthersStillGetTheLock) {
    asio::io_context io;
    AsyncMutex mutex{io.get_executor()};
    std::vector<std::string> events;
    asio::cancellation_signal cancel_second;
    bool second_cancelled = false;

    // The holder keeps the lock until the cancellation has been emitted, however late a loaded
    // machine runs the timers.
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        while (!second_cancelled) co_await sleep_for(5ms);
        // Gives the cancelled waiter a turn to note its end before the holder notes its own;
        // without this pause the order of the first two events would not be fixed.
        co_await sleep_for(1ms);
        events.push_back("first done");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            auto guard = co_await mutex.lock();
            events.push_back("second got lock");
        } catch (const boost::system::system_error& e) {
            events.push_back(e.code() == asio::error::operation_aborted ? "second aborted" : "second other");
        }
    }, asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
    // Queued behind the waiter that is cancelled. If that one's place stayed in the queue, the
    // release would hand the lock to nobody and this coroutine would never run.
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        events.push_back("third got lock");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await sleep_for(5ms);
        // A spawned coroutine accepts only terminal cancellation unless it changes its
        // cancellation state, so a weaker type would not reach the waiter.
        cancel_second.emit(asio::cancellation_type::terminal);
        second_cancelled = true;
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_EQ(events, (std::vector<std::string>{"second aborted", "first done", "third got lock"}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, ReleasedWhenTheHolderFails) {
    asio::io_context io;
    AsyncMutex mutex{io.get_executor()};
    bool second_ran = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        co_await sleep_for(1ms);
        // Unwinding destroys the guard, which releases the lock. The detached handler drops the
        // exception, so the loop runs on and the second coroutine gets its turn.
        throw std::runtime_error("work failed");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        second_ran = true;
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_TRUE(second_ran);
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, WaitingIsBoundedByWithTimeout) {
    asio::io_context io;
    AsyncMutex mutex{io.get_executor()};
    bool timed_out = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        co_await sleep_for(200ms);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            // The holder keeps the lock for 200 ms, so the 10 ms limit ends the wait first.
            auto guard = co_await with_timeout(mutex.lock(), 10ms);
        } catch (const TimeoutError&) {
            timed_out = true;
        }
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_TRUE(timed_out);
    // Also shows that the abandoned wait was not given the lock when the holder let go; nobody
    // would have released it.
    EXPECT_FALSE(mutex.locked());
}

// set() lets its caller finish its step first; set_and_resume() runs the waiters before it
// returns; a cancelled waiter, or one whose event goes away, ends with operation_aborted.
TEST(AsyncEvent, WakesLaterOrAtOnceAsAskedAndEndsCancelledOrOrphanedWaiters) {
    asio::io_context io;
    AsyncEvent posted{io.get_executor()}, resumed{io.get_executor()};
    // On the heap, so that the event can be destroyed while a coroutine is still waiting on it.
    auto orphaned = std::make_unique<AsyncEvent>(io.get_executor());
    std::vector<std::string> events;
    asio::cancellation_signal cancel;
    // The name is copied into the coroutine, but the event is only referred to. After the wait has
    // ended the event may be gone, so nothing past that point may touch it.
    auto waiter = [&](AsyncEvent& event, std::string name) -> awaitable<void> {
        try {
            co_await event.wait();
            events.push_back(name + " woke");
        } catch (const boost::system::system_error& e) {
            events.push_back(name + (e.code() == asio::error::operation_aborted ? " aborted" : " failed"));
        }
    };
    for (auto* event : {&posted, &resumed}) {
        asio::co_spawn(io, waiter(*event, event == &posted ? "posted" : "resumed"), asio::detached);
        asio::co_spawn(io, waiter(*event, event == &posted ? "posted 2" : "resumed 2"), asio::detached);
    }
    // The first of two waiters on one event is cancelled; the other stays until the event goes.
    asio::co_spawn(io, waiter(*orphaned, "cancelled"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io, waiter(*orphaned, "orphaned"), asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await sleep_for(1ms);
        posted.set();
        events.push_back("set returned");
        resumed.set_and_resume();
        events.push_back("set_and_resume returned");
        // Neither this nor the destruction of the event on the next line runs a waiter at once:
        // both endings are noted only when this coroutine has finished its step.
        cancel.emit(asio::cancellation_type::terminal);
        orphaned.reset();
        co_await resumed.wait();  // set: at once
        events.push_back("done");
    }, asio::detached);
    run_with_deadline(io);
    // "posted woke" comes after "done" although set() was called first, since its waiters need a
    // turn of the loop and this coroutine never gives one up after its sleep. The waiters of
    // "resumed" stand between the two calls because they ran inside the second. The rest follow in
    // the order in which they were triggered.
    EXPECT_EQ(events, (std::vector<std::string>{"set returned", "resumed woke", "resumed 2 woke", "set_and_resume returned",
                                                "done", "posted woke", "posted 2 woke", "cancelled aborted",
                                                "orphaned aborted"}));
}

TEST(AsyncQueue, DeliversInOrderAndACancelledPopLosesNothing) {
    asio::io_context io;
    AsyncQueue<int> queue{io.get_executor()};
    std::vector<int> received;
    bool first_pop_timed_out = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            // The queue is still empty, so this pop is cancelled while it waits. If it stayed
            // registered, it would swallow the 1 pushed later and the loop below would wait for a
            // fourth value.
            co_await with_timeout(queue.pop(), 5ms);
        } catch (const TimeoutError&) {
            first_pop_timed_out = true;
        }
        for (int i = 0; i < 3; ++i) received.push_back(co_await queue.pop());
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await sleep_for(20ms);
        // Two pushes without a pause in between, so the second value has to be kept until the
        // consumer asks again; the third arrives after the consumer has had time to wait.
        queue.push(1);
        queue.push(2);
        co_await sleep_for(1ms);
        queue.push(3);
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_TRUE(first_pop_timed_out);
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.empty());
}

TEST(WithTimeout, ReportsTheOperationsOwnFailureAndResult) {
    asio::io_context io;
    std::string failure;
    int value = 0;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            // The limit is far off, so what comes out has to be the operation's own exception with
            // its own text, not a timeout.
            co_await with_timeout([]() -> awaitable<void> { throw std::runtime_error("own failure"); }(), 10s);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        // The same wrapper around an operation that yields a value: the result is handed on
        // unchanged.
        value = co_await with_timeout([]() -> awaitable<int> { co_return 42; }(), 10s);
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_EQ(failure, "own failure");
    EXPECT_EQ(value, 42);
}

// What the caller of an operation sees of each way it can end early, and that a stop emitted once
// the operation has ended reaches nothing.
TEST(AwaitStoppable, AStopOrTheCallersCancellationEndsTheOperationAndNothingElse) {
    struct Case {
        const char* name;
        bool by_stop;  // else by the caller's own cancellation
    };
    for (const Case& c : {Case{"stop", true}, Case{"caller cancelled", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::cancellation_signal stop;
        asio::cancellation_signal caller;
        bool operation_saw_abort = false;
        std::string outcome;
        int later = 0;
        // Notes that the cancellation reached it and throws it on; the caller's outcome depends on
        // how this coroutine ends. The hour is never waited out, as the loop is given 20 s.
        auto operation = [&]() -> awaitable<int> {
            try {
                co_await sleep_for(1h);
            } catch (const boost::system::system_error& e) {
                operation_saw_abort = e.code() == asio::error::operation_aborted;
                throw;
            }
            co_return 1;
        };
        asio::co_spawn(io, [&]() -> awaitable<void> {
            try {
                co_await await_stoppable(operation(), stop);
                outcome = "returned";
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
            // When the caller was cancelled, this coroutine's cancellation state still remembers
            // it, and the next co_await would throw operation_aborted at once. The reset lets the
            // second operation run in both cases.
            co_await asio::this_coro::reset_cancellation_state();
            later = co_await await_stoppable([]() -> awaitable<int> { co_return 7; }(), stop);
            // The second operation has ended, so this has to find nothing to cancel; the coroutine
            // must still finish and keep the 7.
            stop.emit(asio::cancellation_type::terminal);
        }, asio::bind_cancellation_slot(caller.slot(), asio::detached));
        asio::co_spawn(io, [&]() -> awaitable<void> {
            // Lets the operation reach its long sleep first, so that a wait in progress is
            // interrupted.
            co_await sleep_for(1ms);
            (c.by_stop ? stop : caller).emit(asio::cancellation_type::terminal);
        }, asio::detached);
        run_with_deadline(io);
        EXPECT_TRUE(operation_saw_abort);
        EXPECT_EQ(outcome, "aborted");
        EXPECT_EQ(later, 7);
    }
}

// The operation sees the same abort in both cases, but its caller must be able to tell them apart:
// the limit of 1 ms gives TimeoutError, while a cancellation under a limit of one hour stays
// operation_aborted.
TEST(WithTimeout, TheLimitAndTheCallersCancellationBothEndTheOperation) {
    for (const bool by_limit : {true, false}) {
        SCOPED_TRACE(by_limit ? "limit" : "caller cancelled");
        asio::io_context io;
        asio::cancellation_signal caller;
        bool operation_saw_abort = false;
        std::string outcome;
        asio::co_spawn(io, [&]() -> awaitable<void> {
            try {
                // The lambda is called on the spot and captures by reference. Its temporary object
                // lives until the whole co_await expression is done, so the captures stay valid
                // while the operation is suspended.
                co_await with_timeout([&]() -> awaitable<void> {
                    try {
                        co_await sleep_for(1h);
                    } catch (const boost::system::system_error&) {
                        operation_saw_abort = true;
                        throw;
                    }
                }(), by_limit ? 1ms : 1h);
                outcome = "returned";
            } catch (const TimeoutError&) {
                outcome = "timed out";
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
        }, asio::bind_cancellation_slot(caller.slot(), asio::detached));
        // Needed only when the caller is cancelled; in the other case the limit itself ends the
        // operation.
        if (!by_limit) {
            asio::co_spawn(io, [&]() -> awaitable<void> {
                co_await sleep_for(1ms);
                caller.emit(asio::cancellation_type::terminal);
            }, asio::detached);
        }
        run_with_deadline(io);
        EXPECT_TRUE(operation_saw_abort);
        EXPECT_EQ(outcome, by_limit ? "timed out" : "aborted");
    }
}

TEST(TaskGroup, CancelAllRunsEachTasksCleanupAndJoinWaitsForIt) {
    asio::io_context io;
    TaskGroup group;
    int cleaned_up = 0;
    // Catches the abort and goes on, to stand for a task with work left to do after being
    // cancelled. Without the reset below, the second sleep would throw as well and the counter
    // would not be reached.
    auto task = [&]() -> awaitable<void> {
        try {
            co_await sleep_for(1h);
        } catch (...) {
        }
        // Asynchronous cleanup after cancellation needs a fresh cancellation state.
        co_await asio::this_coro::reset_cancellation_state();
        co_await sleep_for(1ms);
        ++cleaned_up;
    };
    auto first = group.spawn(io.get_executor(), task());
    group.spawn(io.get_executor(), task());
    bool joined = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await sleep_for(1ms);
        // Makes sure that both tasks are counted as running before they are cancelled.
        EXPECT_EQ(group.running(), 2u);
        group.cancel_all();
        // cancel_all() only asks the tasks to end. The join has to last through the 1 ms of
        // cleanup in each, which is why two cleanups are expected after it.
        co_await group.join();
        joined = true;
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_TRUE(joined);
    EXPECT_EQ(cleaned_up, 2);
    // The handle from spawn() can still be asked after the group has let go of the task.
    EXPECT_TRUE(first->finished());
    EXPECT_EQ(group.running(), 0u);
}

// The first part to fail stops the others (a cancelled part is no failure of its own), the owner
// hears of it once, and join() waits for every part before it throws that failure.
TEST(TaskScope, TheFirstFailureCancelsTheOtherPartsAndJoinThrowsIt) {
    asio::io_context io;
    TaskScope scope(io.get_executor());
    int stopped = 0;
    int heard = 0;
    scope.on_failure([&](std::exception_ptr) { ++heard; });
    auto waiter = [&]() -> awaitable<void> {
        try {
            co_await sleep_for(1h);
        } catch (...) {
            ++stopped;
            throw;
        }
    };
    auto failing = []() -> awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("the reader broke");
    };
    scope.spawn(waiter());
    scope.spawn(waiter());
    scope.spawn(failing());
    std::string joined;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            co_await scope.join();
        } catch (const std::exception& e) {
            joined = e.what();
        }
    }, asio::detached);
    run_with_deadline(io);
    EXPECT_EQ(joined, "the reader broke");
    EXPECT_EQ(stopped, 2);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(scope.running(), 0u);
}

// A loop that ends as soon as the answer of the pool arrives (a test's, or one being shut down)
// must not be touched by the pool afterwards: a late release of its work count once stopped the
// next loop, built at the same address, before its task had finished. (A race: this runs it
// often enough for AddressSanitizer to see a late touch.)
TEST(RunOffLoop, TheLoopMayEndAndGoAsSoonAsTheAnswerArrives) {
    for (int round = 0; round < 300; ++round) {
        auto io = std::make_unique<asio::io_context>();
        // The round is captured by value because the work runs on a thread of the pool, not on
        // this loop.
        const auto doubled = test::run_until_done(*io, run_off_loop([round] { return 2 * round; }));
        // An empty result equals no number, so this also fails when the answer did not arrive in
        // time.
        ASSERT_EQ(doubled, 2 * round);
        // Destroyed straight after the answer, with no pause that would hide a late touch by the
        // pool.
        io.reset();
        asio::io_context next;
        ASSERT_TRUE(test::run_until_done(next, sleep_for(1ms))) << "round " << round;
    }
}

TEST(RunOffLoop, TheWorksFailureReachesTheAwaitingCoroutine) {
    asio::io_context io;
    auto failing = run_off_loop([]() -> int { throw std::runtime_error("parse failed"); });
    // The exception starts on a pool thread, is carried to the coroutine awaiting the work, and
    // from there leaves through the call that drives the loop, with its type unchanged.
    EXPECT_THROW(test::run_until_done(io, std::move(failing)), std::runtime_error);
}

}  // namespace
}  // namespace qel
