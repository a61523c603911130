#include "platform/mcp/server_stdio.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/mcp/line_splitter.hpp"

namespace qel::mcp {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int serve_stdio(ServerSession& session, int in_fd, int out_fd, std::size_t max_message_bytes) {
    LineSplitter splitter(max_message_bytes, LineSplitter::Overflow::skip_line);
    // The answer and its line end in one write, so that a reader never sees half a message
    // followed by a pause.
    auto answer = [&](const std::string& line) -> bool {
        std::optional<std::string> reply =
            line.empty() ? std::optional<std::string>(session.oversized_message_reply(max_message_bytes))
                         : session.handle_message(line);
        if (!reply) return true;
        reply->push_back('\n');
        return write_all(out_fd, *reply);
    };
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // an unreadable input ends the conversation like its end does
        }
        if (n == 0) break;
        for (const auto& line : splitter.append(std::string_view(chunk.data(), static_cast<std::size_t>(n))))
            if (!answer(line)) return 1;
    }
    if (auto last = splitter.finish())
        if (!answer(*last)) return 1;
    return 0;
}

}  // namespace qel::mcp
