// Our MCP client session reading whatever a server sends. The input's first byte chooses how the
// rest reaches the session: as a stdio server's output (newline-delimited, split by the same line
// splitter as the stdio transport) or as the body of an SSE stream (the "message" events of the
// event parser), in pieces of a chosen size, with a generous or a tiny size bound. Meanwhile the
// session performs what a connection does: the handshake, the tools list, a ping and a tool call.
// A message arrives only after the session had a chance to send its next request, so that answers
// meet the requests they answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/baseagent.hpp"
#include "client/limits.hpp"
#include "fuzz_support.hpp"
#include "platform/mcp/decode.hpp"
#include "platform/mcp/line_splitter.hpp"
#include "platform/mcp/session.hpp"
#include "platform/mcp/sse_parser.hpp"

namespace qel::mcp {
namespace {

constexpr std::size_t piece_sizes[] = {1, 2, 3, 5, 16, 64, 4096, std::size_t(-1)};

struct Framing {
    bool sse = false;
    std::size_t piece = 1;
    std::size_t max_message_bytes = limits::max_message_bytes;

    static Framing from(std::uint8_t control) {
        Framing framing;
        framing.sse = control & 1;
        framing.piece = piece_sizes[(control >> 1) & 7];
        if (control & 0x10) framing.max_message_bytes = 256;
        return framing;
    }
};

class ScriptedTransport final : public Transport {
   public:
    ScriptedTransport(std::string_view stream, Framing framing)
        : rest_(stream), framing_(framing), lines_(framing.max_message_bytes), events_(framing.max_message_bytes) {}

    awaitable<std::optional<IncomingMessage>> receive() override {
        // Whatever the last message completed runs first.
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        for (;;) {
            if (closed_) co_return std::nullopt;
            if (!decoded_.empty()) {
                IncomingMessage message = std::move(decoded_.front());
                decoded_.pop_front();
                co_return message;
            }
            if (!ready_.empty()) {
                // Decoded as the transports decode what they receive.
                for (auto& message : decode_messages(ready_.front())) decoded_.push_back(std::move(message));
                ready_.pop_front();
                continue;
            }
            if (ended_) co_return std::nullopt;
            read_piece();
        }
    }

    awaitable<void> send(OutgoingMessage message) override {
        if (closed_) throw TransportError("the transport is closed");
        sent.push_back(std::move(message.text));
        co_return;
    }

    awaitable<void> close() override {
        closed_ = true;
        co_return;
    }

    std::vector<std::string> sent;

   private:
    void read_piece() {
        if (rest_.empty()) {
            ended_ = true;
            if (!framing_.sse)
                if (auto tail = lines_.finish()) ready_.push_back(std::move(*tail));
            return;
        }
        const auto piece = rest_.substr(0, framing_.piece);
        rest_.remove_prefix(piece.size());
        if (framing_.sse) {
            std::vector<SseEvent> events;
            try {
                events = events_.feed(piece);
            } catch (const SseLimitError& error) {
                throw TransportError(error.what());
            }
            for (auto& event : events)
                if (event.type == "message") ready_.push_back(std::move(event.data));
        } else {
            for (auto& line : lines_.append(piece)) ready_.push_back(std::move(line));
            if (lines_.overflowed()) throw TransportError("a message from the server exceeds the size limit");
        }
    }

    std::string_view rest_;
    Framing framing_;
    LineSplitter lines_;
    SseParser events_;
    std::deque<std::string> ready_;
    std::deque<IncomingMessage> decoded_;
    bool ended_ = false;
    bool closed_ = false;
};

// QEL_FUZZ_VERBOSE=1 shows how each operation ended (for checking what the seeds reach).
const bool verbose = std::getenv("QEL_FUZZ_VERBOSE") != nullptr;

void report(const char* operation, const std::string& outcome) {
    if (verbose) std::fprintf(stderr, "%s: %.200s\n", operation, outcome.c_str());
}

// Each operation may fail only the way the session promises: with McpError.
template <class T>
awaitable<std::optional<T>> attempt(const char* operation, awaitable<T> pending) {
    try {
        T result = co_await std::move(pending);
        report(operation, "answered");
        co_return result;
    } catch (const McpError& error) {
        report(operation, std::string("failed: ") + error.what());
    }
    co_return std::nullopt;
}

awaitable<bool> ping(std::shared_ptr<ClientSession> session) {
    co_await session->send_ping();
    co_return true;
}

awaitable<void> converse(std::shared_ptr<ClientSession> session) {
    session->start();
    co_await attempt("initialize", session->initialize());
    auto tools = co_await attempt("tools/list", session->list_tools());
    // The agent turns each tool record into a function description, and lists it as a document.
    for (const auto& tool : tools.value_or(std::vector<json>{})) {
        try {
            (void)function_description("fuzz", tool).dump(2, ' ', false, json::error_handler_t::replace);
        } catch (const std::runtime_error&) {
        }
    }
    co_await attempt("ping", ping(session));
    auto result = co_await attempt("tools/call", session->call_tool("echo", json{{"message", "hi"}}));
    if (result) (void)result->dump(2, ' ', false, json::error_handler_t::replace);
    co_await session->close();
}

void converse_with(std::string_view stream, Framing framing) {
    asio::io_context io;
    auto transport = std::make_shared<ScriptedTransport>(stream, framing);
    {
        auto session = std::make_shared<ClientSession>(io.get_executor(), transport, "fuzz");
        fuzz::run(io, converse(session));
    }
    io.restart();
    io.run();  // answers to the server's own requests, sent in the background
    for (const auto& message : transport->sent) {
        const json parsed = json::parse(message, nullptr, false);
        fuzz::require(parsed.is_object() && parsed.value("jsonrpc", "") == "2.0", "we sent a message that is not JSON-RPC");
    }
}

}  // namespace
}  // namespace qel::mcp

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto framing = qel::mcp::Framing::from(data[0]);
    qel::mcp::converse_with(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), framing);
    return 0;
}
