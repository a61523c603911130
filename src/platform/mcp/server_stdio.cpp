#include "platform/mcp/server_stdio.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace qel::mcp {
namespace {

// A descriptor that its other user left non-blocking is waited on instead of taken as failed.
bool wait_for(int fd, short events) {
    pollfd watch{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT)) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

StdioServerLoop::StdioServerLoop(ServerSession& session, std::size_t max_message_bytes)
    : session_(session),
      max_message_bytes_(max_message_bytes),
      splitter_(max_message_bytes, LineSplitter::Overflow::skip_line) {}

void StdioServerLoop::answer(const std::string& line, std::string& out) {
    // The splitter hands over an oversized message as an empty line.
    std::optional<std::string> reply = line.empty() ? std::optional<std::string>(
                                                          session_.oversized_message_reply(max_message_bytes_))
                                                    : session_.handle_message(line);
    if (!reply) return;
    out += *reply;
    out += '\n';
}

std::string StdioServerLoop::feed(std::string_view bytes) {
    std::string out;
    for (const auto& line : splitter_.append(bytes)) answer(line, out);
    return out;
}

std::string StdioServerLoop::finish() {
    std::string out;
    if (auto last = splitter_.finish()) answer(*last, out);
    return out;
}

int serve_stdio(ServerSession& session, int in_fd, int out_fd, std::size_t max_message_bytes) {
    StdioServerLoop loop(session, max_message_bytes);
    std::string chunk(line_read_chunk_bytes, '\0');
    for (;;) {
        ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(in_fd, POLLIN)) continue;
            break;  // an unreadable input ends the conversation like its end does
        }
        if (n == 0) break;
        // Each answer goes out in one write with its line end, so a reader never waits on half a
        // message; the answers to one read go out together.
        if (!write_all(out_fd, loop.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n))))) return 1;
    }
    return write_all(out_fd, loop.finish()) ? 0 : 1;
}

}  // namespace qel::mcp
