#include "platform/mcp/line_splitter.hpp"

#include <algorithm>

namespace qel::mcp {
namespace {

constexpr std::size_t kKeptCapacity = 1024 * 1024;

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; });
}

}  // namespace

void LineSplitter::emit(std::string line, std::vector<std::string>& out) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_line_bytes_) {
        overflowed_ = true;
        return;
    }
    if (!is_blank(line)) out.push_back(std::move(line));
}

std::vector<std::string> LineSplitter::append_skipping(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        if (skipping_) {
            auto newline = bytes.find('\n');
            if (newline == std::string_view::npos) return lines;
            bytes.remove_prefix(newline + 1);
            skipping_ = false;
            continue;
        }
        auto newline = bytes.find('\n');
        std::string_view piece = newline == std::string_view::npos ? bytes : bytes.substr(0, newline);
        std::size_t held = buffer_.size() + piece.size();
        // A CR at the end (before the line end, or possibly before one still to come) is not counted.
        char last = piece.empty() ? (buffer_.empty() ? '\0' : buffer_.back()) : piece.back();
        std::size_t counted = held - (last == '\r' ? 1 : 0);
        if (counted > max_line_bytes_) {
            buffer_.clear();
            lines.emplace_back();
            if (newline == std::string_view::npos) {
                skipping_ = true;
                return lines;
            }
            bytes.remove_prefix(newline + 1);
            continue;
        }
        buffer_.append(piece);
        if (newline == std::string_view::npos) return lines;
        std::string line = std::move(buffer_);
        buffer_.clear();
        emit(std::move(line), lines);
        bytes.remove_prefix(newline + 1);
    }
    return lines;
}

std::vector<std::string> LineSplitter::append(std::string_view bytes) {
    if (overflow_ == Overflow::skip_line) return append_skipping(bytes);
    std::vector<std::string> lines;
    if (overflowed_) return lines;
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        auto newline = buffer_.find('\n', scanned_);
        if (newline == std::string::npos) break;
        if (start == 0 && newline >= kKeptCapacity) {
            // A large message leaves in the buffer it was read into rather than as a copy of it;
            // what followed it starts the next buffer.
            std::string rest = buffer_.substr(newline + 1);
            std::string line = std::move(buffer_);
            line.resize(newline);
            buffer_ = std::move(rest);
            scanned_ = 0;
            emit(std::move(line), lines);
        } else {
            emit(buffer_.substr(start, newline - start), lines);
            start = newline + 1;
            scanned_ = start;
        }
        if (overflowed_) {
            buffer_.clear();
            scanned_ = 0;
            return lines;
        }
    }
    buffer_.erase(0, start);
    // After a large message the buffer would keep its size for the rest of the connection.
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity / 2) buffer_.shrink_to_fit();
    scanned_ = buffer_.size();
    // The unterminated rest may end in the CR of a CRLF, which does not count towards the bound.
    std::size_t pending = buffer_.size();
    if (pending > 0 && buffer_.back() == '\r') --pending;
    if (pending > max_line_bytes_) {
        overflowed_ = true;
        buffer_.clear();
        scanned_ = 0;
    }
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    skipping_ = false;
    if (overflowed_ || buffer_.empty()) return std::nullopt;
    std::vector<std::string> lines;
    emit(std::move(buffer_), lines);
    buffer_.clear();
    scanned_ = 0;
    if (lines.empty()) return std::nullopt;
    return std::move(lines.front());
}

}  // namespace qel::mcp
