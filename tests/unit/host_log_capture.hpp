// Records the log lines of a test (logger name, level, message) so that it can assert exact texts.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/log/logging.hpp"

namespace qel::testing {

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> records() {
        std::lock_guard lock{mutex_};
        return records_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

   private:
    std::vector<LogRecord> records_;
};

// Installs a recording sink at DEBUG for its lifetime.
class LogCapture {
   public:
    LogCapture() : sink_(std::make_shared<RecordingSink>()) {
        log::reset_sinks();
        log::add_sink(sink_);
        log::set_level(spdlog::level::debug);
    }
    ~LogCapture() { log::reset_sinks(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }

    // The records of one logger at or above `level`, in order.
    std::vector<LogRecord> of(const std::string& logger,
                              spdlog::level::level_enum level = spdlog::level::trace) const {
        std::vector<LogRecord> selected;
        for (auto& record : records()) {
            if (record.logger == logger && record.level >= level) selected.push_back(record);
        }
        return selected;
    }

    // The messages of one logger, in order.
    std::vector<std::string> messages(const std::string& logger) const {
        std::vector<std::string> texts;
        for (auto& record : of(logger)) texts.push_back(record.message);
        return texts;
    }

    // How many records have exactly this message.
    std::size_t count(const std::string& message) const {
        const auto all = records();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.message == message; }));
    }

   private:
    std::shared_ptr<RecordingSink> sink_;
};

inline std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << "[" << record.logger << " " << spdlog::level::to_string_view(record.level).data() << "] "
               << record.message;
}

}  // namespace qel::testing
