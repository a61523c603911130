#include "log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "platform/log/logging.hpp"

namespace qel::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    void clear() {
        std::lock_guard lock{mutex_};
        lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::string text(line.data(), line.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines_.push_back(std::move(text));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
    log::set_level(level);
    log::add_sink(sink_);
}

LogCapture::~LogCapture() {
    log::remove_sink(sink_);
    log::set_level(spdlog::level::info);
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t found = 0;
    for (const auto& line : sink_->lines())
        if (line.find(text) != std::string::npos) ++found;
    return found;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace qel::test
