// Splits a byte stream into newline-delimited messages with a bound on one message's size.
//
// Bytes are appended in whatever pieces the pipe delivers; each byte is scanned once and the
// consumed prefix is dropped once per append, so the work stays linear in the input however the
// lines are cut. A trailing CR is dropped (servers written for other platforms send CRLF), and
// lines holding only white space are skipped: they cannot be JSON-RPC messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mcp {

class LineSplitter {
   public:
    explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    // Appends bytes and returns the complete lines they finish. Once a line (without its line
    // end) exceeds the bound, overflowed() turns true and nothing more is returned.
    std::vector<std::string> append(std::string_view bytes);

    // The unterminated rest when the stream ends (empty if it is only white space).
    std::optional<std::string> finish();

    bool overflowed() const { return overflowed_; }
    std::size_t max_line_bytes() const { return max_line_bytes_; }

   private:
    void emit(std::string_view line, std::vector<std::string>& out);

    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool overflowed_ = false;
};

}  // namespace qel::mcp
