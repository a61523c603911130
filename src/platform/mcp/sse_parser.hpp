// Incremental parser of a text/event-stream body.
//
// Fed with the body in pieces of any size (a CR at the end of one piece and an LF at the start
// of the next are one line end); yields each event when its terminating blank line arrives. An
// event cut off by the end of the stream is never dispatched, which is why there is no finish().
// Memory is bounded: a line or an event's data longer than the limit is a SseLimitError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mcp {

struct SseEvent {
    std::string type;  // "message" when the event names none
    std::string data;  // the data lines joined by "\n"
    std::string id;    // the last event id seen on the stream so far

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseLimitError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

class SseParser {
   public:
    explicit SseParser(std::size_t max_data_bytes);

    // Parses the next piece of the stream; returns the events it completed, in order.
    std::vector<SseEvent> feed(std::string_view piece);

    // The reconnection time the server asked for, in milliseconds.
    std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }
    // The last event id seen so far, also from an event without data (a server's priming event).
    const std::string& last_event_id() const { return last_id_; }

   private:
    void feed_lines(std::string_view text);
    void take_line(std::string_view line);
    void dispatch();

    std::size_t max_data_bytes_;
    std::size_t max_line_bytes_;
    std::size_t bom_matched_ = 0;
    bool at_start_ = true;
    bool skip_lf_ = false;  // the previous piece ended with CR
    std::string line_;      // an incomplete line carried over from the previous piece
    std::string type_;
    std::string data_;
    std::string last_id_;
    std::optional<std::uint64_t> retry_ms_;
    std::vector<SseEvent> ready_;
};

}  // namespace qel::mcp
