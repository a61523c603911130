#include "platform/mcp/stdio_transport.hpp"

#include <csignal>
#include <deque>
#include <optional>
#include <variant>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/async/async_event.hpp"
#include "platform/async/async_queue.hpp"
#include "platform/async/completion.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/log/warning_limiter.hpp"
#include "platform/mcp/child_process.hpp"
#include "platform/mcp/decode.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/line_splitter.hpp"
#include "platform/proc/server_cgroups.hpp"
#include "platform/proc/server_groups.hpp"

namespace qel::mcp {
namespace {

using namespace std::chrono_literals;

// How much of the end of the server's stderr a failure quotes: the server's own last words
// usually say why it ended.
constexpr std::size_t kStderrTail = 1024;
// After the end of stdout, how long to wait for the process's exit to name it in the failure;
// a server that only closed its stdout is taken as ended after this.
constexpr auto kExitAfterEof = 500ms;

log::WarningLimiter::Options stderr_limiter_options(const StdioLimits& limits) {
    log::WarningLimiter::Options options;
    options.burst = limits.stderr_lines_per_window;
    options.window = limits.stderr_window;
    options.counted = "lines of standard error";
    return options;
}

// Reads what is in the pipe right now without waiting for more: after the process has exited,
// its last words are there, while a process it started may keep the pipe open indefinitely.
void read_available(asio::readable_pipe& pipe, std::string& out) {
    if (!pipe.is_open()) return;
    int available = 0;
    if (::ioctl(pipe.native_handle(), FIONREAD, &available) != 0 || available <= 0) return;
    std::size_t wanted = static_cast<std::size_t>(available);
    std::size_t start = out.size();
    out.resize(start + wanted);
    std::size_t got = 0;
    while (got < wanted) {
        boost::system::error_code ec;
        std::size_t n = pipe.read_some(asio::buffer(out.data() + start + got, wanted - got), ec);
        if (ec || n == 0) break;
        got += n;
    }
    out.resize(start + got);
}

// Written, or failed with the reason the stream broke.
using WriteOutcome = Completion<std::monostate>;

struct QueuedWrite {
    std::string data;
    std::size_t written = 0;  // the start of data that went out before it was queued
    std::shared_ptr<WriteOutcome> done;
    std::size_t cost = 0;  // counted against max_queued_input_bytes while it waits
};

// Everything a running child needs; shared by the transport object and its background tasks, so
// that the tasks can finish (and reap the child) after the transport object is gone.
struct Channel {
    Channel(const asio::any_io_executor& executor_, std::string server_name_, StdioLimits limits_)
        : executor(executor_),
          server_name(std::move(server_name_)),
          limits(limits_),
          logger(log::get("client")),
          pipes(executor_),
          process(executor_),
          exit_signal(std::make_shared<AsyncEvent>(executor_)),
          splitter(limits_.max_message_bytes),
          incoming(executor_),
          stderr_lines(stderr_limiter_options(limits_)),
          stderr_done(std::make_shared<AsyncEvent>(executor_)),
          parts(executor_) {}

    ~Channel() {
        // Last resort if the loop is torn down before the child was reaped; the process object's
        // own destructor then kills and reaps the leader.
        if (pgid > 0 && !exited) ::kill(-pgid, SIGKILL);
        proc::forget_server_group(pgid);
    }

    asio::any_io_executor executor;
    std::string server_name;
    StdioLimits limits;
    std::shared_ptr<spdlog::logger> logger;

    ChildPipes pipes;
    process_v2::process process;
    int pgid = -1;
    // Holds the server and whatever it starts, where the service may give it a cgroup.
    proc::ServerCgroup cgroup;

    bool exited = false;
    int wait_status = 0;
    std::shared_ptr<AsyncEvent> exit_signal;  // set with `exited`

    LineSplitter splitter;
    // Lines from stdout; std::nullopt marks the end and stays at the front once reached.
    AsyncQueue<std::optional<std::string>> incoming;
    std::optional<std::string> end_error;
    // The rest of a batch that receive() has decoded.
    std::deque<IncomingMessage> decoded;

    bool stderr_stop = false;
    // The line being read: its first bytes (a few more than the bound, to cut it at a whole
    // character) and its length.
    std::string stderr_pending;
    std::size_t stderr_line_length = 0;
    log::WarningLimiter stderr_lines;
    // The last lines of stderr, at most kStderrTail bytes, for failure messages.
    std::deque<std::string> stderr_tail;
    std::size_t stderr_tail_bytes = 0;
    std::shared_ptr<AsyncEvent> stderr_done;

    std::deque<QueuedWrite> outbox;
    std::size_t queued_bytes = 0;
    // Set when the server stopped reading its input: the conversation is over, its end delivered.
    bool overrun = false;
    bool writer_stop = false;
    // The writer is between taking an item and finishing its write.
    bool writing = false;
    std::optional<std::string> write_error;
    // What the idle writer waits for: more to write, or the end.
    AsyncEvent* writer_wakeup = nullptr;

    // The reader of stdout, the reader of stderr, the writer and the watcher of the exit, as one
    // (see start_parts()).
    TaskScope parts;

    // Set by close() or abandon(): the end of the conversation is ours, not a failure.
    bool closing = false;
    std::shared_ptr<AsyncEvent> close_done;

    // Each line goes to the session within this step: a server's answer reaches the request that
    // waits for it without a turn of the loop in between. The session may act on it at once (send,
    // break for unread input), so the state is looked at again after every line.
    bool deliver(std::string_view bytes) {
        if (overrun) return true;  // nobody reads any more
        for (auto& line : splitter.append(bytes)) {
            if (overrun) return true;
            incoming.push_and_resume(std::move(line));
        }
        return !splitter.overflowed();
    }

    // A server that sends requests (or gets calls) and never reads would make us queue its answers
    // without bound: end the conversation instead, as for a server that died. Its input is
    // closed, what waits for it is dropped (the writer fails it), and the session learns of the
    // end after the lines already received.
    void break_for_unread_input() {
        if (overrun || closing) return;
        overrun = true;
        const std::string reason = fmt::format("the server does not read its input: more than {} bytes wait to be written to it",
                                               limits.max_queued_input_bytes);
        logger->warn("{}: {}", server_name, reason);
        write_error = reason;
        end_error = reason;
        stop_writer();
        boost::system::error_code ignored;
        pipes.in.close(ignored);  // also ends a write stuck on the full pipe
        pipes.out.cancel(ignored);
        incoming.push(std::nullopt);
    }

    void relay_stderr(std::string_view bytes) {
        const std::size_t kept = limits.stderr_line_bytes + 4;
        while (!bytes.empty()) {
            const std::size_t end = std::min(bytes.find('\n'), bytes.size());
            const std::string_view part = bytes.substr(0, end);
            if (stderr_pending.size() < kept)
                stderr_pending.append(part.substr(0, kept - stderr_pending.size()));
            stderr_line_length += part.size();
            if (end == bytes.size()) break;
            flush_stderr_line();
            bytes.remove_prefix(end + 1);
        }
    }

    void flush_stderr_line() {
        std::size_t length = stderr_line_length;
        if (length == stderr_pending.size() && !stderr_pending.empty() && stderr_pending.back() == '\r') {
            stderr_pending.pop_back();
            --length;
        }
        if (length > 0) {
            if (stderr_lines.admit(server_name, server_name, *logger))
                logger->info("{} stderr: {}", server_name, log::cut(stderr_pending, limits.stderr_line_bytes, length));
            keep_in_tail(std::move(stderr_pending));
        }
        stderr_pending.clear();
        stderr_line_length = 0;
    }

    void keep_in_tail(std::string line) {
        if (line.size() > kStderrTail) line = "..." + line.substr(line.size() - kStderrTail + 3);
        stderr_tail_bytes += line.size() + 1;
        stderr_tail.push_back(std::move(line));
        while (stderr_tail_bytes > kStderrTail && stderr_tail.size() > 1) {
            stderr_tail_bytes -= stderr_tail.front().size() + 1;
            stderr_tail.pop_front();
        }
    }

    // "; standard error: a | b" from the kept lines, or nothing.
    std::string tail_text() const {
        if (stderr_tail.empty()) return {};
        std::string text = "; its last standard error: ";
        for (std::size_t i = 0; i < stderr_tail.size(); ++i) text += (i ? " | " : "") + stderr_tail[i];
        return text;
    }

    void stop_writer() {
        writer_stop = true;
        wake_writer();
    }

    void wake_writer() {
        if (writer_wakeup) writer_wakeup->set();
    }

    // Writes what the pipe takes at once (the pipe is non-blocking) and returns how much that was.
    // A broken pipe ends the writer as a failed write of the writer would.
    std::size_t write_now(std::string_view data) {
        for (;;) {
            const ssize_t n = ::write(pipes.in.native_handle(), data.data(), data.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            const boost::system::error_code ec(errno, boost::system::system_category());
            write_error = "writing to the server process failed: " + ec.message();
            stop_writer();
            return 0;
        }
    }

    // The transport object went away without close(): nobody can wait any more, so end the
    // child the hard way; the background tasks still reap it.
    void abandon() {
        if (close_done) return;
        closing = true;
        stop_writer();
        boost::system::error_code ignored;
        pipes.in.close(ignored);
        if (!exited && pgid > 0) ::kill(-pgid, SIGKILL);
        cgroup.kill_all();
        stderr_stop = true;
        pipes.err.cancel(ignored);
    }
};

awaitable<void> watch_exit(std::shared_ptr<Channel> channel) {
    auto [ec, code] = co_await channel->process.async_wait(use_nothrow_awaitable);
    (void)code;
    proc::forget_owned_child(channel->pgid);
    channel->exited = true;
    channel->wait_status = ec ? 0 : channel->process.native_exit_code();
    if (ec) channel->logger->warn("{}: waiting for the server process failed: {}", channel->server_name, ec.message());
    else channel->logger->debug("{}: server process {} {}", channel->server_name, channel->pgid,
                                describe_wait_status(channel->wait_status));
    // stdout may stay open in a process the server started; the exit alone ends the conversation.
    boost::system::error_code ignored;
    channel->pipes.out.cancel(ignored);
    channel->exit_signal->set();
}

// Whether `event` is set, waiting at most `limit` for it.
awaitable<bool> set_within(std::shared_ptr<AsyncEvent> event, std::chrono::steady_clock::duration limit) {
    if (event->is_set()) co_return true;
    try {
        co_await with_timeout(event->wait(), limit);
    } catch (const TimeoutError&) {
    }
    co_return event->is_set();
}

awaitable<void> read_stdout(std::shared_ptr<Channel> channel) {
    std::string chunk(line_read_chunk_bytes, '\0');
    std::optional<std::string> error;
    bool end_of_file = false;
    const auto overflow = [&] {
        return fmt::format("a message from the server is larger than {} bytes", channel->limits.max_message_bytes);
    };
    for (;;) {
        if (channel->exited || channel->closing || channel->overrun) break;
        auto [ec, n] = co_await channel->pipes.out.async_read_some(asio::buffer(chunk), use_nothrow_awaitable);
        if (n > 0 && !channel->deliver(std::string_view(chunk.data(), n))) {
            error = overflow();
            break;
        }
        if (ec == asio::error::eof) {
            end_of_file = true;
            break;
        }
        if (ec == asio::error::operation_aborted) continue;
        if (ec) {
            error = "reading the server's output failed: " + ec.message();
            break;
        }
    }
    if (channel->overrun) {
        // The end was delivered when the input was given up.
        boost::system::error_code ignored;
        channel->pipes.out.close(ignored);
        co_return;
    }
    if (!error && !end_of_file) {
        std::string rest;
        read_available(channel->pipes.out, rest);
        if (!channel->deliver(rest)) error = overflow();
    }
    if (!error) {
        if (auto tail = channel->splitter.finish()) channel->incoming.push(std::move(*tail));
        // A server that ends closes its stdout a moment before it becomes a zombie: give it that
        // moment, so that the failure can name how it ended.
        if (end_of_file && !channel->closing && !channel->exited)
            co_await set_within(channel->exit_signal, kExitAfterEof);
        if (!channel->closing && channel->exited) {
            // Its last stderr lines may still be in the pipe: take them, briefly, to quote them.
            co_await set_within(channel->stderr_done, kExitAfterEof);
            error = "the server process " + describe_wait_status(channel->wait_status) + channel->tail_text();
        }
    }
    if (error && !channel->closing) {
        channel->logger->warn("{}: {}", channel->server_name, *error);
        channel->end_error = error;
    }
    channel->incoming.push(std::nullopt);
    boost::system::error_code ignored;
    channel->pipes.out.close(ignored);
}

awaitable<void> read_stderr(std::shared_ptr<Channel> channel) {
    std::string chunk(line_read_chunk_bytes, '\0');
    bool end_of_file = false;
    for (;;) {
        if (channel->stderr_stop) break;
        auto [ec, n] = co_await channel->pipes.err.async_read_some(asio::buffer(chunk), use_nothrow_awaitable);
        if (n > 0) channel->relay_stderr(std::string_view(chunk.data(), n));
        if (ec == asio::error::eof) {
            end_of_file = true;
            break;
        }
        if (ec == asio::error::operation_aborted) continue;
        if (ec) break;
    }
    if (!end_of_file) {
        std::string rest;
        read_available(channel->pipes.err, rest);
        channel->relay_stderr(rest);
    }
    channel->flush_stderr_line();
    channel->stderr_lines.finish(channel->server_name, channel->server_name, *channel->logger);
    boost::system::error_code ignored;
    channel->pipes.err.close(ignored);
    channel->stderr_done->set();
}

awaitable<void> write_stdin(std::shared_ptr<Channel> channel) {
    for (;;) {
        while (channel->outbox.empty() && !channel->writer_stop) {
            AsyncEvent wakeup{channel->executor};
            // However this frame ends (a loop destroyed with it in it), the channel must not keep it.
            struct Registration {
                Channel& channel;
                ~Registration() { channel.writer_wakeup = nullptr; }
            } registration{*channel};
            channel->writer_wakeup = &wakeup;
            co_await wakeup.wait();  // (never cancelled: the writer ends through writer_stop)
        }
        if (channel->writer_stop) break;
        QueuedWrite item = std::move(channel->outbox.front());
        channel->outbox.pop_front();
        channel->writing = true;
        auto [ec, n] = co_await asio::async_write(channel->pipes.in, asio::buffer(item.data) + item.written,
                                                  use_nothrow_awaitable);
        (void)n;
        channel->writing = false;
        channel->queued_bytes -= item.cost;
        if (ec) {
            if (!channel->write_error)
                channel->write_error = channel->closing ? "the connection is closed"
                                                        : "writing to the server process failed: " + ec.message();
            item.done->set_error(std::make_exception_ptr(TransportError(*channel->write_error)));
            break;
        }
        item.done->set_value({});
    }
    channel->writer_stop = true;
    const std::string reason = channel->write_error.value_or("the connection is closed");
    for (auto& item : channel->outbox) item.done->set_error(std::make_exception_ptr(TransportError(reason)));
    channel->outbox.clear();
    channel->outbox.shrink_to_fit();
    channel->queued_bytes = 0;
}

// Everything the transport does in the background, as one: should a part fail, the others are
// stopped and the conversation ends with that failure rather than with a part gone missing.
void start_parts(const std::shared_ptr<Channel>& channel) {
    channel->parts.on_failure([weak = std::weak_ptr<Channel>(channel)](std::exception_ptr failure) {
        const auto channel = weak.lock();
        if (!channel) return;
        std::string reason = "the stdio transport failed: " + failure_text(failure);
        if (!channel->closing && !channel->end_error) {
            channel->logger->warn("{}: {}", channel->server_name, reason);
            channel->end_error = reason;
        }
        channel->incoming.push(std::nullopt);
        channel->abandon();
    });
    channel->parts.spawn(watch_exit(channel));
    channel->parts.spawn(read_stdout(channel));
    channel->parts.spawn(read_stderr(channel));
    channel->parts.spawn(write_stdin(channel));
}

awaitable<void> close_channel(std::shared_ptr<Channel> channel) {
    if (channel->close_done) {
        co_await channel->close_done->wait();
        co_return;
    }
    auto done = channel->close_done = std::make_shared<AsyncEvent>(channel->executor);
    auto& log = *channel->logger;
    const auto& name = channel->server_name;
    const int pgid = channel->pgid;
    const auto step = channel->limits.close_step;
    channel->closing = true;

    // End of input is how a stdio server is asked to leave.
    channel->stop_writer();
    boost::system::error_code ignored;
    channel->pipes.in.close(ignored);
    if (!co_await set_within(channel->exit_signal, step)) {
        log.debug("{}: server process {} did not exit after its input was closed, sending SIGTERM", name, pgid);
        ::kill(-pgid, SIGTERM);
        if (!co_await set_within(channel->exit_signal, step)) {
            log.warn("{}: server process {} ignored SIGTERM, sending SIGKILL", name, pgid);
            ::kill(-pgid, SIGKILL);
            co_await channel->exit_signal->wait();
        }
    }
    // The leader is reaped; what it started in its group may still run (npx's node, for one).
    if (!process_group_members(pgid).empty()) {
        log.debug("{}: processes left in group {} after the server exited, sending SIGTERM", name, pgid);
        ::kill(-pgid, SIGTERM);
        if (!co_await process_group_ends_within(pgid, step)) {
            log.warn("{}: processes left in group {} ignored SIGTERM, sending SIGKILL", name, pgid);
            ::kill(-pgid, SIGKILL);
            co_await process_group_ends_within(pgid, step);
        }
    }
    // What left the group (a daemon in a session of its own) is still in the server's cgroup.
    co_await channel->cgroup.end(step, log);
    // A process that left the group could hold stderr open forever: take what is there and stop.
    channel->stderr_stop = true;
    channel->pipes.err.cancel(ignored);
    co_await channel->parts.settle();
    log.debug("{}: stdio transport closed", name);
    // What piled up for a server that did not read is freed by now; give the pages back.
    if (channel->overrun) release_free_memory();
    done->set();
}

class StdioTransport final : public Transport {
   public:
    explicit StdioTransport(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~StdioTransport() override { channel_->abandon(); }

    awaitable<std::optional<IncomingMessage>> receive() override {
        auto channel = channel_;  // kept alive while waiting
        while (channel->decoded.empty()) {
            auto item = co_await channel->incoming.pop();
            if (!item) {
                channel->incoming.push(std::nullopt);  // every later receive() ends the same way
                if (channel->end_error) throw TransportError(*channel->end_error);
                co_return std::nullopt;
            }
            // (Nothing is awaited between the decoding and the queueing: a cancelled receive()
            // loses no message.)
            auto messages = co_await decode_received(std::move(*item));
            for (auto& message : messages) channel->decoded.push_back(std::move(message));
        }
        IncomingMessage message = std::move(channel->decoded.front());
        channel->decoded.pop_front();
        co_return message;
    }

    awaitable<void> send(OutgoingMessage outgoing) override {
        std::string message = std::move(outgoing.text);
        if (channel_->write_error) throw TransportError(*channel_->write_error);
        if (channel_->writer_stop || channel_->closing) throw TransportError("the connection is closed");
        const std::size_t cost = message.size() + 1 + channel_->limits.queued_message_overhead;
        // (One message alone always waits: the HTTP body limit keeps any of ours well below the bound.)
        if (channel_->queued_bytes > 0 && channel_->queued_bytes + cost > channel_->limits.max_queued_input_bytes) {
            channel_->break_for_unread_input();
            throw TransportError(*channel_->write_error);
        }
        message.push_back('\n');
        // Mostly the pipe takes the whole message at once: written here, it waits for no turn of
        // the writer. Only with nothing queued or being written, so that messages keep their order.
        std::size_t written = 0;
        if (channel_->outbox.empty() && !channel_->writing) {
            written = channel_->write_now(message);
            if (written == message.size()) co_return;
            if (channel_->write_error) throw TransportError(*channel_->write_error);
        }
        channel_->queued_bytes += cost;
        auto done = std::make_shared<WriteOutcome>(channel_->executor);
        // The writer finishes it, from where the pipe stopped taking it.
        channel_->outbox.push_back(QueuedWrite{std::move(message), written, done, cost});
        channel_->wake_writer();
        // A cancelled caller stops waiting; the message is still written whole, so the stream
        // never carries half a message.
        co_await done->wait();
    }

    awaitable<void> close() override {
        co_await asio::this_coro::reset_cancellation_state();
        co_await asio::co_spawn(channel_->executor, close_channel(channel_),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    }

    int process_group() const { return channel_->pgid; }

    std::optional<std::string> last_error_output() const override {
        // A line still being written (a progress display without its line feed) is the latest word.
        if (!channel_->stderr_pending.empty()) return jsonrpc::preview(channel_->stderr_pending);
        if (channel_->stderr_tail.empty()) return std::nullopt;
        return jsonrpc::preview(channel_->stderr_tail.back());
    }

   private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace

awaitable<std::shared_ptr<Transport>> open_stdio_transport(asio::any_io_executor executor, std::string command,
                                                           std::vector<std::string> args,
                                                           std::map<std::string, std::string> environment,
                                                           std::string server_name, StdioLimits limits) {
    auto channel = std::make_shared<Channel>(executor, std::move(server_name), limits);
    channel->cgroup = proc::ServerCgroup::create(*channel->logger);
    channel->process = start_child(executor, command, args, environment, channel->pipes, channel->cgroup.procs_file());
    // Written to directly as well as by the writer (see send()), which must never block the loop.
    const int in = channel->pipes.in.native_handle();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    channel->pgid = channel->process.id();
    // Found again by the next start should the service die without closing it.
    proc::record_server_group(channel->pgid);
    channel->logger->debug("{}: started server process {} ({})", channel->server_name, channel->pgid, command);
    // The parts hold the channel, not the transport: dropping the transport still lets them reap.
    start_parts(channel);
    co_return std::make_shared<StdioTransport>(std::move(channel));
}

int stdio_process_group(const Transport& transport) {
    auto* stdio = dynamic_cast<const StdioTransport*>(&transport);
    return stdio ? stdio->process_group() : -1;
}

}  // namespace qel::mcp
