#include "platform/mcp/sse_parser.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace qel::mcp {
namespace {
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// A line holds a field name and a colon besides the data it carries.
constexpr std::size_t line_overhead = 64;
}  // namespace

SseParser::SseParser(std::size_t max_data_bytes)
    : max_data_bytes_(max_data_bytes), max_line_bytes_(max_data_bytes + line_overhead) {}

std::vector<SseEvent> SseParser::feed(std::string_view piece) {
    // One byte order mark may open the stream, and it may arrive split over pieces.
    while (at_start_ && !piece.empty()) {
        if (piece.front() != byte_order_mark[bom_matched_]) {
            at_start_ = false;
            feed_lines(byte_order_mark.substr(0, bom_matched_));  // a partial mark is content
            break;
        }
        piece.remove_prefix(1);
        if (++bom_matched_ == byte_order_mark.size()) at_start_ = false;
    }
    if (!at_start_) feed_lines(piece);
    std::vector<SseEvent> events;
    events.swap(ready_);
    return events;
}

void SseParser::feed_lines(std::string_view text) {
    if (skip_lf_ && !text.empty()) {
        skip_lf_ = false;
        if (text.front() == '\n') text.remove_prefix(1);
    }
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        if (end != std::string_view::npos && line_.empty()) {
            take_line(text.substr(0, end));  // the common case: no copy of the line
        } else {
            const std::string_view part = text.substr(0, end);
            if (line_.size() + part.size() > max_line_bytes_)
                throw SseLimitError(fmt::format("SSE line longer than the {} byte limit", max_data_bytes_));
            line_.append(part);
            if (end == std::string_view::npos) return;
            take_line(line_);
            line_.clear();
        }
        if (text[end] == '\r') {
            if (end + 1 == text.size()) {
                skip_lf_ = true;
            } else if (text[end + 1] == '\n') {
                ++end;
            }
        }
        text.remove_prefix(end + 1);
    }
}

void SseParser::take_line(std::string_view line) {
    if (line.empty()) {
        dispatch();
        return;
    }
    if (line.front() == ':') return;  // a comment (servers use them as keep-alives)
    std::string_view field = line;
    std::string_view value;
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
        type_.assign(value);
    } else if (field == "data") {
        if (data_.size() + value.size() > max_data_bytes_)
            throw SseLimitError(fmt::format("SSE event larger than the {} byte limit", max_data_bytes_));
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
        std::uint64_t ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (!value.empty() && ec == std::errc{} && end == value.data() + value.size()) retry_ms_ = ms;
    }
    // Any other field is ignored.
}

void SseParser::dispatch() {
    if (data_.empty()) {
        type_.clear();
        return;
    }
    data_.pop_back();  // the newline after the last data line
    ready_.push_back(SseEvent{type_.empty() ? "message" : std::move(type_), std::move(data_), last_id_});
    type_.clear();
    data_.clear();
}

}  // namespace qel::mcp
