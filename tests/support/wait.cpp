/*
 * Blocks the calling thread between checks, timed by the steady clock so that changes to the wall
 * clock cannot move the deadline.
 */
#include "wait.hpp"

#include <thread>

namespace qel::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the deadline, so even a zero limit gives one try.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace qel::test
