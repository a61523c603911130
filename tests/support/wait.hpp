// Waiting for outside events (a process, a file, a log line) with a generous bound.
#pragma once

#include <chrono>
#include <functional>

namespace qel::test {

using namespace std::chrono_literals;

// Polls `condition` until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s,
                std::chrono::milliseconds poll = 20ms);

}  // namespace qel::test
