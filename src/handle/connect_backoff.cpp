#include "handle/connect_backoff.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qel {

std::optional<std::string> ConnectBackoff::refusal(const std::string& server_name, Clock::time_point now) const {
    const auto it = failures_.find(server_name);
    if (it == failures_.end()) return std::nullopt;
    const Failure& failure = it->second;
    const auto until = failure.seen + failure.wait;
    if (now >= until) return std::nullopt;
    using std::chrono::ceil;
    using std::chrono::floor;
    using std::chrono::seconds;
    return fmt::format("{} (seen {} s ago; tried again in {} s, or at once on /start_server)", failure.message,
                       floor<seconds>(now - failure.seen).count(), ceil<seconds>(until - now).count());
}

void ConnectBackoff::failed(const std::string& server_name, std::string message, Clock::time_point now) {
    const auto it = failures_.find(server_name);
    const Clock::duration wait =
        it == failures_.end() ? Clock::duration(first_wait) : std::min<Clock::duration>(2 * it->second.wait, longest_wait);
    failures_[server_name] = Failure{std::move(message), now, wait};
}

}  // namespace qel
