// Looking again and again, for what cannot be awaited: processes that are not our children, a
// cgroup emptying.
#pragma once

#include <chrono>

#include "platform/async/asio.hpp"

namespace qel {

// Whether `holds()` became true within `limit`, asking every `interval` (and once at the start).
template <class Condition>
awaitable<bool> poll_until(Condition holds, std::chrono::steady_clock::duration limit,
                           std::chrono::steady_clock::duration interval = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        if (holds()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(interval);
        co_await timer.async_wait(use_nothrow_awaitable);
    }
}

}  // namespace qel
