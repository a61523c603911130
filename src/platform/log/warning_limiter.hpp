// Rate limit for log lines that someone else can cause at will: a refused connection of another
// user, a server's non-JSON output line, a server's standard error. Without it another local user
// or a chatty server could flush the whole log history in minutes.
//
// Per source (a short key such as "peer uid 1001" or a server's name) the first `burst` warnings
// of a window are logged; the rest are only counted, and the first warning of that source after
// the window has passed first logs one summary line with the count:
//   "Suppressed 4495 similar warnings in the last 60 s: <summary text>"
// (with Options::counted in place of "similar warnings").
// Sources are bounded too: past `max_sources` the oldest finished windows are forgotten, and when
// none has finished the new source shares one overflow entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/logger.h>

namespace qel::log {

class WarningLimiter {
   public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t burst = 5;
        Clock::duration window = std::chrono::seconds(60);
        std::size_t max_sources = 512;
        // What the summary line counts.
        std::string counted = "similar warnings";
        // For tests; the steady clock when empty.
        std::function<Clock::time_point()> now;
    };

    WarningLimiter() : WarningLimiter(Options{}) {}
    explicit WarningLimiter(Options options);

    // Whether the caller should log its warning now. `summary` names what is being counted in the
    // summary line; the summary is logged through `log` (at warning level) before this returns.
    bool admit(const std::string& source, std::string_view summary, spdlog::logger& log);

    // The end of `source`: its summary line now, if anything was held back, and the source is forgotten.
    void finish(const std::string& source, std::string_view summary, spdlog::logger& log);

    // How many warnings of `source` were held back in its current window (tests).
    std::size_t suppressed(const std::string& source) const;

   private:
    struct Window {
        Clock::time_point start;
        std::size_t logged = 0;
        std::size_t held_back = 0;
    };
    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
    void make_room(Clock::time_point now);
    void log_summary(const Window& window, Clock::time_point now, std::string_view summary, spdlog::logger& log) const;

    Options options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace qel::log
