#include "platform/log/logging.hpp"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "platform/log/log_text.hpp"

namespace qel::log {
namespace {

// Level names as the log format spells them (spdlog's own say "warning" in lower case, "critical" ...).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
   public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

   private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return "INFO";
            case spdlog::level::warn: return "WARNING";
            case spdlog::level::err: return "ERROR";
            default: return "CRITICAL";
        }
    }
};

// The message, made safe for a line of its own (see log_text.hpp); most messages pass unchanged.
class SafeMessageFlag final : public spdlog::custom_flag_formatter {
   public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string changed;
        if (payload.size() > max_message_bytes) {
            changed = cut(payload, max_message_bytes);
            payload = changed;
        }
        if (needs_escaping(payload)) {
            changed = escape_controls(payload);
            payload = changed;
        }
        dest.append(payload.data(), payload.data() + payload.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SafeMessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_format() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*');
    formatter->add_flag<SafeMessageFlag>('&');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %&");
    return formatter;
}

struct Shared {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
};

Shared& shared() {
    static Shared instance;
    return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& state = shared();
    std::lock_guard lock{state.mutex};
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, state.sinks);
    logger->set_level(state.level);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(line_format());
    shared().sinks->add_sink(std::move(sink));
}

void set_level(spdlog::level::level_enum level) {
    auto& state = shared();
    std::lock_guard lock{state.mutex};
    state.level = level;
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level); });
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { shared().sinks->remove_sink(sink); }

void reset_sinks() { shared().sinks->set_sinks({}); }

}  // namespace qel::log
