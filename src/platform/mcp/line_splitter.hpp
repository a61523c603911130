// Splits a byte stream into newline-delimited messages with a bound on one message's size.
//
// Bytes are appended in whatever pieces the pipe delivers; each byte is scanned once and the
// consumed prefix is dropped once per append, so the work stays linear in the input however the
// lines are cut. A trailing CR is dropped (servers written for other platforms send CRLF), and
// lines holding only white space are skipped: they cannot be JSON-RPC messages.
//
// What happens to a line over the bound depends on who reads: a client gives up on a server that
// sends one (Overflow::stop), while a server answers the offending request with an error and
// carries on with the next line (Overflow::skip_line), since one bad message must not end it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mcp {

// How much a reader of a newline-delimited stream asks its pipe for at once.
inline constexpr std::size_t line_read_chunk_bytes = 64 * 1024;

class LineSplitter {
   public:
    enum class Overflow { stop, skip_line };

    explicit LineSplitter(std::size_t max_line_bytes, Overflow overflow = Overflow::stop)
        : max_line_bytes_(max_line_bytes), overflow_(overflow) {}

    // Appends bytes and returns the complete lines they finish. With Overflow::stop, once a line
    // (without its line end) exceeds the bound, overflowed() turns true and nothing more is
    // returned. With Overflow::skip_line, an oversized line is dropped up to its line end (never
    // held in memory beyond the bound) and comes out as an empty string in its place, which no
    // real line can be; reading continues with the next line.
    std::vector<std::string> append(std::string_view bytes);

    // The unterminated rest when the stream ends (empty if it is only white space).
    std::optional<std::string> finish();

    bool overflowed() const { return overflowed_; }

   private:
    void emit(std::string line, std::vector<std::string>& out);

    std::vector<std::string> append_skipping(std::string_view bytes);

    std::size_t max_line_bytes_;
    Overflow overflow_;
    // Inside an oversized line whose end has not arrived yet (Overflow::skip_line).
    bool skipping_ = false;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool overflowed_ = false;
};

}  // namespace qel::mcp
