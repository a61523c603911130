// A bounded load run against the built service: mixed requests (/ping, /list_servers,
// /query_server, /call_tool on a fast echo tool) from up to 200 connections at once, more than the
// service's 32. The excess must be refused with 503, never crash or hang the service; afterwards
// it answers normally, its descriptors and resident memory are back near where they started, and
// no child is left beyond the server in use. No throughput is asserted; the figures are printed.
//
// The listen backlog is 32. When the machine is so busy that the service cannot accept as fast as
// 200 clients connect, the kernel drops handshakes and data beyond it (Linux, tcp_abort_on_overflow
// off) and the client retransmits; such a connection may never reach the service, or reach it too
// late for its header. On loopback nothing else is ever retransmitted, so a request without an
// answer on a connection that saw retransmissions is counted as dropped by the kernel, and only a
// few of those are allowed; every other request must be answered or refused with 503.
//
// LOAD_REQUESTS (default 100000, a fifth of it against an AddressSanitizer build) and
// LOAD_CONNECTIONS (default 200) change the run's size.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "platform/async/asio.hpp"
#include "platform/proc/proc_file.hpp"
#include "process_probe.hpp"

namespace qel::test {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::size_t setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<std::size_t>(std::stoul(value)) : fallback;
}

struct Figures {
    std::size_t sent = 0;        // requests written
    std::size_t answered = 0;    // 200 with the right body
    std::size_t refused = 0;     // 503
    std::size_t wrong = 0;       // another status, or a body that is not the expected one
    std::size_t failed = 0;      // no answer: connection errors, resets before an answer
    std::size_t hung = 0;        // no answer within the deadline
    std::size_t dropped = 0;     // no answer, the connection's packets dropped by a full backlog
    std::size_t dropped_connects = 0;  // connects that timed out, their handshakes dropped
    std::size_t connections = 0; // connections opened
    std::size_t busiest = 0;     // most connections open at once on our side
    std::size_t open = 0;
};

std::string echo_answer(const std::string& text) {
    return json{{"tool", "echo.echo"}, {"isError", false}, {"result", text}}.dump();
}

enum class Kind { ping, list, query, call };

// One request of the mix and what its answer must be.
struct Planned {
    bhttp::request<bhttp::string_body> request;
    std::string expected;
};

// Whether the kernel had to send this socket's SYN or data again: on loopback, only because the
// service's accept queue was full.
bool retransmitted(tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_total_retrans > 0;
}

Planned plan(Kind kind, std::size_t serial) {
    Planned planned;
    auto& request = planned.request;
    request.version(11);
    request.set(bhttp::field::host, "127.0.0.1");
    request.keep_alive(true);
    json body;
    switch (kind) {
        case Kind::ping:
            request.method(bhttp::verb::get);
            request.target("/ping");
            planned.expected = R"({"status":"success","message":"pong"})";
            return planned;
        case Kind::list:
            request.target("/list_servers");
            body = {{"agent_name", kAgent}};
            planned.expected = R"({"servers":["echo","qel-mcp"]})";
            break;
        case Kind::query:
            request.target("/query_server");
            body = {{"agent_name", kAgent}, {"server_names", {"echo"}}};
            break;  // checked by shape below
        case Kind::call: {
            request.target("/call_tool");
            const std::string text = "load " + std::to_string(serial);
            body = {{"agent_name", kAgent}, {"tool_name", "echo.echo"}, {"params", {{"text", text}}}};
            planned.expected = echo_answer(text);
            break;
        }
    }
    request.method(bhttp::verb::post);
    request.set(bhttp::field::content_type, "application/json");
    request.body() = body.dump();
    request.prepare_payload();
    return planned;
}

bool answer_is_right(Kind kind, const Planned& planned, const std::string& body) {
    if (kind != Kind::query) return body == planned.expected;
    auto document = json::parse(body, nullptr, false);
    return !document.is_discarded() && document.contains("servers") && document["servers"].size() == 1 &&
           document["servers"][0].value("name", "") == "echo" && !document["servers"][0]["tools"].empty();
}

class LoadRun {
   public:
    LoadRun(asio::io_context& context, int port, std::size_t target) : context_(context), port_(port), target_(target) {}

    awaitable<void> worker(unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> burst(1, 60);
        std::uniform_int_distribution<int> pause_ms(20, 100);
        std::uniform_int_distribution<int> mix(0, 99);
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_));
        while (figures.sent < target_) {
            beast::tcp_stream stream(context_);
            stream.expires_after(std::chrono::seconds(30));
            auto [connect_error] = co_await stream.async_connect(endpoint, use_nothrow_awaitable);
            if (connect_error) {
                // A handshake the kernel kept dropping ends in the connect limit; nothing was sent.
                if (connect_error == beast::error::timeout) ++figures.dropped_connects;
                else ++figures.failed;
                co_await pause(pause_ms(random));
                continue;
            }
            ++figures.connections;
            ++figures.open;
            figures.busiest = std::max(figures.busiest, figures.open);
            bool refused = false;
            for (int left = burst(random); left > 0 && figures.sent < target_; --left) {
                const int roll = mix(random);
                const Kind kind = roll < 40 ? Kind::ping : roll < 60 ? Kind::list : roll < 75 ? Kind::query : Kind::call;
                Planned planned = plan(kind, figures.sent);
                ++figures.sent;
                // The answer's limit cancels the socket's operations but keeps the socket, whose
                // retransmission count tells a dropped connection from a silent service.
                stream.expires_never();
                bool timed_out = false;
                asio::steady_timer limit(context_, std::chrono::seconds(60));
                limit.async_wait([&timed_out, &stream](boost::system::error_code wait_error) {
                    if (wait_error) return;
                    timed_out = true;
                    stream.socket().cancel();
                });
                auto [write_error, written] = co_await bhttp::async_write(stream, planned.request, use_nothrow_awaitable);
                beast::flat_buffer buffer;
                bhttp::response<bhttp::string_body> response;
                boost::system::error_code read_error;
                if (!write_error) {
                    auto [error, read] = co_await bhttp::async_read(stream, buffer, response, use_nothrow_awaitable);
                    read_error = error;
                }
                limit.cancel();
                const auto error = write_error ? write_error : read_error;
                if (error && retransmitted(stream.socket())) {
                    ++figures.dropped;
                    break;
                }
                if (timed_out) {
                    ++figures.hung;
                    break;
                }
                if (error) {
                    ++figures.failed;
                    if (figures.failed <= 5) std::printf("no answer: %s\n", error.message().c_str());
                    break;
                }
                if (response.result_int() == 503) {
                    ++figures.refused;
                    refused = true;
                    break;
                }
                if (response.result_int() == 200 && answer_is_right(kind, planned, response.body())) {
                    ++figures.answered;
                } else {
                    ++figures.wrong;
                    if (figures.wrong <= 5)
                        std::printf("wrong answer %u: %s\n", response.result_int(), response.body().c_str());
                }
                if (!response.keep_alive()) break;
            }
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.close();
            --figures.open;
            // A refused client comes back a moment later, as a polite one would.
            if (refused) co_await pause(pause_ms(random));
        }
    }

    Figures figures;

   private:
    awaitable<void> pause(int milliseconds) {
        asio::steady_timer timer(context_, std::chrono::milliseconds(milliseconds));
        co_await timer.async_wait(use_nothrow_awaitable);
    }

    asio::io_context& context_;
    int port_;
    std::size_t target_;
};

struct Snapshot {
    std::size_t descriptors = 0;
    std::size_t rss_kib = 0;
};

// Whether the service runs with AddressSanitizer, whose quarantine keeps freed memory resident
// by design: its resident memory says nothing about leaks then.
bool sanitized(pid_t pid) {
    return built_with_address_sanitizer || proc::read_proc_file("/proc/" + std::to_string(pid) + "/maps").find("libasan") != std::string::npos;
}

Snapshot snapshot(pid_t pid) {
    return Snapshot{open_descriptor_count(pid).value_or(0), resident_kib(pid).value_or(0)};
}

TEST(Load, MixedRequestsBeyondTheConnectionLimit) {
    std::size_t target = setting("LOAD_REQUESTS", 100000);
    const std::size_t connections = setting("LOAD_CONNECTIONS", 200);
    AgentService agent;
    agent.service.set_env("LOG_LEVEL", "INFO");  // every request logs at DEBUG
    agent.set_third_party("1");
    agent.write_config("servers", {{"echo", agent_tools_entry("e", agent.scratch("echo.pid"))}});
    ASSERT_TRUE(agent.start());
    const pid_t service = agent.service.pid();

    // Warm: the echo server connected, each route taken once.
    ASSERT_EQ(compact(agent.call("echo.echo", {{"text", "warm"}})), echo_answer("warm"));
    ASSERT_EQ(agent.query(json::array({"echo"})).status, 200);
    ASSERT_EQ(agent.list_servers().status, 200);
    const pid_t echo = read_pid(agent.scratch("echo.pid"));
    ASSERT_TRUE(process_alive(echo));
    const Snapshot before = snapshot(service);
    // Under AddressSanitizer the point is memory errors under load, not the count: a fifth will do.
    if (sanitized(service) && !std::getenv("LOAD_REQUESTS")) target /= 5;

    asio::io_context context;
    LoadRun run(context, agent.service.port(), target);
    for (std::size_t i = 0; i < connections; ++i)
        asio::co_spawn(context, run.worker(static_cast<unsigned>(i) * 7919u + 1u), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    // A generous bound: the run ends by itself long before; running out of it means a hang.
    context.run_for(std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool finished = context.stopped();

    // Back to quiet: the refused connections' lingering closes have ended.
    Snapshot after = snapshot(service);
    eventually([&] {
        after = snapshot(service);
        return after.descriptors <= before.descriptors + 5;
    });
    const Figures& f = run.figures;
    std::printf("load: %zu requests in %.1f s with %zu connections (%zu opened, at most %zu open at once)\n"
                "load: %zu answered correctly, %zu refused with 503, %zu wrong, %zu without answer, %zu hung\n"
                "load: %zu dropped by a full listen backlog, %zu connects timed out\n"
                "load: descriptors %zu -> %zu, resident memory %zu KiB -> %zu KiB\n",
                f.sent, seconds, connections, f.connections, f.busiest, f.answered, f.refused, f.wrong, f.failed, f.hung,
                f.dropped, f.dropped_connects, before.descriptors, after.descriptors, before.rss_kib, after.rss_kib);
    std::fflush(stdout);

    EXPECT_TRUE(finished) << "the load run did not end";
    EXPECT_GE(f.sent, target);
    EXPECT_EQ(f.wrong, 0u);
    EXPECT_EQ(f.hung, 0u);
    EXPECT_EQ(f.failed, 0u);
    EXPECT_GT(f.refused, 0u) << "more connections than the limit must see some refusals";
    EXPECT_EQ(f.answered + f.refused + f.dropped, f.sent);
    // A service that stopped accepting would have its requests dropped too: only a few may be.
    EXPECT_LE(f.dropped + f.dropped_connects, f.sent / 100);
    EXPECT_TRUE(agent.service.running()) << agent.service.stderr_text();
    EXPECT_LE(after.descriptors, before.descriptors + 5);
    if (!sanitized(service)) {
        EXPECT_LE(after.rss_kib, before.rss_kib + 20 * 1024);
    } else {
        std::printf("load: AddressSanitizer build, resident memory not bounded\n");
    }

    // Normal service afterwards, with the same echo server and nothing else.
    EXPECT_EQ(agent.service.client().get("/ping").status, 200);
    EXPECT_EQ(compact(agent.call("echo.echo", {{"text", "after the load"}})), echo_answer("after the load"));
    EXPECT_EQ(read_pid(agent.scratch("echo.pid")), echo);
    EXPECT_EQ(live_descendants(service), std::vector<pid_t>{echo});
    EXPECT_EQ(agent.service.client().request("POST", "/shutdown", "").status, 200);
    EXPECT_EQ(agent.service.wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(echo); }));
}

}  // namespace
}  // namespace qel::test
