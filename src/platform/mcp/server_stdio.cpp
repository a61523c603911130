#include "platform/mcp/server_stdio.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "platform/mcp/line_splitter.hpp"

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

int serve_stdio(ServerSession& session, int in_fd, int out_fd, std::size_t max_message_bytes) {
    LineSplitter splitter(max_message_bytes, LineSplitter::Overflow::skip_line);
    std::string out;
    const auto answer = [&](const std::string& line) {
        // The splitter hands over an oversized message as an empty line.
        std::optional<std::string> reply = line.empty() ? std::optional<std::string>(
                                                              session.oversized_message_reply(max_message_bytes))
                                                        : session.handle_message(line);
        if (!reply) return;
        out += *reply;
        out += '\n';
    };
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
        out.clear();
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
        for (const auto& line : splitter.append(bytes)) answer(line);
        if (!write_all(out_fd, out)) return 1;
    }
    out.clear();
    if (auto last = splitter.finish()) answer(*last);
    return write_all(out_fd, out) ? 0 : 1;
}

}  // namespace qel::mcp
