#include "platform/log/warning_limiter.hpp"

#include <chrono>

namespace qel::log {
namespace {

constexpr const char* overflow_source = "(other sources)";

}  // namespace

WarningLimiter::WarningLimiter(Options options) : options_(std::move(options)) {}

void WarningLimiter::make_room(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start >= options_.window && it->second.held_back == 0)
            it = windows_.erase(it);
        else
            ++it;
    }
}

bool WarningLimiter::admit(const std::string& source, std::string_view summary, spdlog::logger& log) {
    std::lock_guard lock{mutex_};
    const auto at = now();
    auto it = windows_.find(source);
    if (it == windows_.end()) {
        if (windows_.size() >= options_.max_sources) make_room(at);
        if (windows_.size() < options_.max_sources)
            it = windows_.try_emplace(source, Window{at}).first;
        else
            it = windows_.try_emplace(overflow_source, Window{at}).first;
    }
    Window& window = it->second;
    if (at - window.start >= options_.window) {
        log_summary(window, at, summary, log);
        window = Window{at};
    }
    if (window.logged < options_.burst) {
        ++window.logged;
        return true;
    }
    ++window.held_back;
    return false;
}

void WarningLimiter::log_summary(const Window& window, Clock::time_point at, std::string_view summary,
                                 spdlog::logger& log) const {
    if (window.held_back == 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at - window.start).count();
    log.warn("Suppressed {} {} in the last {} s: {}", window.held_back, options_.counted, seconds, summary);
}

void WarningLimiter::finish(const std::string& source, std::string_view summary, spdlog::logger& log) {
    std::lock_guard lock{mutex_};
    const auto it = windows_.find(source);
    if (it == windows_.end()) return;
    log_summary(it->second, now(), summary, log);
    windows_.erase(it);
}

std::size_t WarningLimiter::suppressed(const std::string& source) const {
    std::lock_guard lock{mutex_};
    const auto it = windows_.find(source);
    return it == windows_.end() ? 0 : it->second.held_back;
}

}  // namespace qel::log
