// The HTTP server on a loop thread of its own, driven through real sockets from the test thread.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logging.hpp"
#include "raw_connection.hpp"
#include "wait.hpp"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// `extra` holds whole header lines, each with its own line end; the blank line that closes the
// header is added here.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Sends no Content-Type unless `extra` names one, which the tests of browser posts rely on.
std::string post_text(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Without a line end the whole text is returned, so a connection closed without an answer compares
// as "".
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// More than the sockets of a loopback connection hold while the client does not read.
const std::string& large_text() {
    static const std::string text = [] {
        std::string t;
        // Counting numbers instead of one repeated character, so that a piece lost, doubled or out
        // of place changes the text.
        for (int i = 0; t.size() < 8 * 1024 * 1024; ++i) t += std::to_string(i) + ' ';
        return t;
    }();
    return text;
}

// The server runs on the thread `loop_` while the test thread talks to it over sockets. Once
// start() has returned, the server and the gate belong to the loop, and the test reaches them
// through on_loop() or a posted task. A test sets its options, calls start() once, and leaves
// ending the server to TearDown() unless it does so itself.
class HttpServerTest : public ::testing::Test {
   protected:
    // The gate is a timer that never expires by itself; cancelling it is what opens it.
    HttpServerTest() : gate_(context_, asio::steady_timer::time_point::max()) {
        router_.add(Verb::get, "/ping", [](const Request&) -> awaitable<Response> {
            co_return json_response(Status::ok, json{{"status", "success"}, {"message", "pong"}});
        });
        router_.add(Verb::post, "/echo", [](const Request& request) -> awaitable<Response> {
            // Answering with the size shows how much of the body reached the handler, whether it
            // came sized or chunked.
            co_return text_response(Status::ok, "got " + std::to_string(request.body().size()));
        });
        router_.add(Verb::get, "/large", [](const Request&) -> awaitable<Response> {
            co_return text_response(Status::ok, large_text());
        });
        // Waits until the test opens the gate; records whether it was cancelled instead.
        router_.add(Verb::get, "/held", [this](const Request&) -> awaitable<Response> {
            // Counted before the wait, so a test that sees the count knows the handler has been
            // entered.
            ++held_arrived_;
            // The wait ends without an exception both when the gate opens and when the handler is
            // cancelled, so the coroutine's cancellation state is asked afterwards to tell the two
            // apart.
            co_await gate_.async_wait(use_nothrow_awaitable);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) held_cancelled_ = true;
            co_return text_response(Status::ok, "released");
        });
        router_.add(Verb::get, "/throws", [](const Request&) -> awaitable<Response> {
            // The co_return that is never reached makes this lambda a coroutine. The exception
            // therefore appears where the answer is awaited, not where the handler is called.
            throw std::runtime_error("handler fault");
            co_return text_response(Status::ok, "never");
        });
    }

    // The order matters: listen() comes first so that the port is known and clients can connect at
    // once, then serve() is spawned so that run() finds work, and the thread starts last, when
    // nothing else touches the context.
    void start(ServerOptions options = {}) {
        options.log = log::get("server");
        server_ = std::make_shared<HttpServer>(context_.get_executor(), router_, options);
        server_->listen();
        port_ = server_->port();
        // Fulfils the promise however serve() ends; an exception from it is not looked at.
        asio::co_spawn(context_, server_->serve(), [this](std::exception_ptr) { served_.set_value(); });
        loop_ = std::thread([this] { context_.run(); });
    }

    // The thread must be joined before the members are destroyed, because it runs on the context
    // and its handlers use them. The server is terminated first so that serve() can end by itself;
    // stop() then ends run() whatever work is left.
    void TearDown() override {
        if (server_ && !served()) {
            on_loop([this] { server_->terminate(); });
            EXPECT_TRUE(wait_served()) << "serve() did not end after terminate()";
        }
        context_.stop();
        if (loop_.joinable()) loop_.join();
    }

    // Runs `action` on the loop thread and returns its result.
    template <class F>
    auto on_loop(F action) -> decltype(action()) {
        using Result = decltype(action());
        // The task is shared between the posted handler and this frame, and an exception thrown by
        // the action comes back through the future. Not to be called from the loop thread, which
        // would wait for a task that only it can run.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(action));
        auto result = task->get_future();
        asio::post(context_, [task] { (*task)(); });
        if (result.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "the loop did not answer";
        return result.get();
    }

    // Runs a coroutine on the loop; true when it finished (false: it threw TimeoutError).
    bool stop_within(std::chrono::milliseconds limit) {
        // Shared because the completion handler on the loop fulfils it while the test thread
        // waits.
        auto outcome = std::make_shared<std::promise<bool>>();
        auto finished = outcome->get_future();
        // Posted, so that shutdown() is called and its coroutine started on the loop thread.
        asio::post(context_, [this, outcome, limit] {
            asio::co_spawn(context_, with_timeout(server_->shutdown(), limit),
                           [outcome](std::exception_ptr error) {
                               bool timed_out = false;
                               if (error) {
                                   try {
                                       // Rethrowing is the way to find out which type an
                                       // exception_ptr holds.
                                       std::rethrow_exception(error);
                                   } catch (const TimeoutError&) {
                                       timed_out = true;
                                   } catch (...) {
                                   }
                               }
                               outcome->set_value(!timed_out);
                           });
        });
        EXPECT_EQ(finished.wait_for(30s), std::future_status::ready);
        return finished.get();
    }

    // Waiting for zero seconds only polls the future.
    bool served() { return served_future_.wait_for(0s) == std::future_status::ready; }
    bool wait_served() { return served_future_.wait_for(30s) == std::future_status::ready; }
    // Wakes the handlers waiting at this moment. The expiry stays where it was, so a /held request
    // that comes later waits again; a test therefore opens the gate after its request has arrived.
    void open_gate() {
        on_loop([this] { gate_.cancel(); });
    }
    // Each poll reads the count on the loop thread, so it never races with the server's own
    // changes to it.
    bool wait_for_requests(std::size_t count) {
        return test::eventually([&] { return on_loop([&] { return server_->requests_in_progress(); }) == count; });
    }
    bool wait_for_connections(std::size_t count) {
        return test::eventually([&] { return on_loop([&] { return server_->open_connections(); }) == count; });
    }

    // Declared first and so destroyed last: the timer, the server and its connections all depend
    // on the context.
    asio::io_context context_;
    Router router_;
    asio::steady_timer gate_;
    // Atomic because the handler writes them on the loop thread while the test thread reads them.
    std::atomic<int> held_arrived_{0};
    std::atomic<bool> held_cancelled_{false};
    std::shared_ptr<HttpServer> server_;
    unsigned short port_ = 0;
    std::promise<void> served_;
    // Taken once, as a promise gives out only one future, and declared after the promise because
    // members are initialised in order of declaration.
    std::future<void> served_future_ = served_.get_future();
    std::thread loop_;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveWithAFreshParserPerRequest) {
    start();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(post_text("/echo", "abcdef")));
    EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 200 OK");
    // Chunked after a sized body, then two pipelined requests: nothing of one request leaks into the next.
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_NE(connection.read_response().find("got 3"), std::string::npos);
    // Both requests go out in one write. The second asks for the close, which is what lets
    // read_until_closed() end.
    ASSERT_TRUE(connection.send(post_text("/echo", "12345678") + get("/ping", "Connection: close\r\n")));
    const auto both = connection.read_until_closed();
    const auto first = both.find("got 8");
    const auto second = both.find(R"({"status":"success","message":"pong"})");
    EXPECT_NE(first, std::string::npos) << both;
    EXPECT_NE(second, std::string::npos) << both;
    // Pipelined requests must be answered in the order they were sent.
    EXPECT_LT(first, second);
    EXPECT_NE(both.find("Connection: close"), std::string::npos);
}

TEST_F(HttpServerTest, GracefulStopClosesIdleConnectionsAtOnceAndBusyOnesAfterTheirAnswer) {
    start();
    RawConnection idle(port_);
    RawConnection busy(port_);
    ASSERT_TRUE(busy.send(get("/held")));
    ASSERT_TRUE(test::eventually([&] { return held_arrived_ == 1; }));
    // The idle connection has to be accepted before the stop; until then it might still sit in the
    // listener's queue.
    ASSERT_TRUE(wait_for_connections(2));

    on_loop([this] { server_->request_stop(); });
    EXPECT_TRUE(idle.closed_by_peer());
    // A fresh connection attempt, while the busy request still keeps the server from ending.
    EXPECT_FALSE(RawConnection(port_).connected()) << "still accepting after the stop";
    EXPECT_FALSE(served()) << "stopped while a request was in progress";

    open_gate();
    const auto answer = busy.read_until_closed();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    // The client did not ask for a close, and HTTP/1.1 keeps connections open by default, so this
    // header comes from the stop.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_NE(answer.find("released"), std::string::npos);
    EXPECT_TRUE(wait_served());
    EXPECT_FALSE(held_cancelled_);
}

TEST_F(HttpServerTest, StopDoesNotCompleteWhileARequestBodyIsStillArriving) {
    start();
    RawConnection slow(port_);
    // Ten bytes of the hundred announced: the handler cannot be called yet, but the request
    // already counts as in progress.
    ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789"));
    ASSERT_TRUE(wait_for_requests(1));
    // What the shutdown watchdog sees: the stop sequence does not finish in its time.
    EXPECT_FALSE(stop_within(300ms));
    EXPECT_FALSE(served());
    // A graceful stop would go on waiting for the missing 90 bytes; terminate() gives the request
    // up.
    on_loop([this] { server_->terminate(); });
    EXPECT_TRUE(wait_served());
    EXPECT_TRUE(slow.closed_by_peer());
}

// An answer is written straight into the socket as far as it takes it; the rest follows before
// the next answer on the connection.
TEST_F(HttpServerTest, AnAnswerTheSocketCannotTakeAtOnceArrivesWholeBeforeTheNext) {
    start();
    RawConnection client(port_);
    ASSERT_TRUE(client.send(get("/large") + get("/ping", "Connection: close\r\n")));
    std::this_thread::sleep_for(200ms);  // not reading yet: the socket fills up
    const auto both = client.read_until_closed();
    EXPECT_EQ(status_line(both), "HTTP/1.1 200 OK");
    // The first blank line ends the header of the large answer, and its body starts four
    // characters further on.
    const auto body = both.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Compared inside EXPECT_TRUE so that a failure does not print eight megabytes of text twice.
    EXPECT_TRUE(both.compare(body + 4, large_text().size(), large_text()) == 0) << "the large answer arrived altered";
    // The min keeps substr() from throwing when the answer came short; the checks below then fail
    // on an empty text.
    const auto ping = both.substr(std::min(both.size(), body + 4 + large_text().size()));
    EXPECT_EQ(status_line(ping), "HTTP/1.1 200 OK");
    EXPECT_NE(ping.find("pong"), std::string::npos);
}

TEST_F(HttpServerTest, TerminateCancelsTheHandlersInProgress) {
    start();
    RawConnection busy(port_);
    ASSERT_TRUE(busy.send(get("/held")));
    // The handler must be waiting at the gate, or there would be nothing to cancel.
    ASSERT_TRUE(test::eventually([&] { return held_arrived_ == 1; }));
    on_loop([this] { server_->terminate(); });
    EXPECT_TRUE(wait_served());
    // Read once serve() has ended, when the handler has had its chance to record the cancellation.
    EXPECT_TRUE(held_cancelled_);
    EXPECT_TRUE(busy.closed_by_peer());
}

TEST_F(HttpServerTest, AnswersBusyWhenConnectionsAreAtTheLimit) {
    ServerOptions options;
    // The asking connection counts itself: with three open the third is answered 503, while the
    // two at the end of the test stay below the limit and are served.
    options.connection_limit = 3;
    start(options);
    test::LogCapture logs;
    {
        RawConnection idle1(port_), idle2(port_), third(port_);
        ASSERT_TRUE(wait_for_connections(3));
        // A connection above the limit is still accepted; the refusal comes as the answer to its
        // request.
        ASSERT_TRUE(third.send(get("/ping")));
        const auto answer = third.read_until_closed();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
        EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        EXPECT_NE(answer.find("\r\n\r\nService Unavailable"), std::string::npos);
    }
    EXPECT_EQ(logs.count("server - WARNING - Exceeded concurrency limit"), 1u);
    // The three clients have closed, but the server must notice this before new connections can
    // count from zero.
    ASSERT_TRUE(wait_for_connections(0));
    RawConnection idle(port_), second(port_);
    ASSERT_TRUE(second.send(get("/ping")));
    EXPECT_EQ(status_line(second.read_response()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, AnswersBusyWhenRequestsInProgressAreAtTheLimit) {
    ServerOptions options;
    // Here the asking request does not count itself, unlike a connection: a limit of 1 lets the
    // first in and refuses the second.
    options.request_limit = 1;
    start(options);
    RawConnection held(port_), other(port_);
    ASSERT_TRUE(held.send(get("/held")));
    // Without this the ping could overtake the held request and be the one let in.
    ASSERT_TRUE(wait_for_requests(1));
    ASSERT_TRUE(other.send(get("/ping")));
    EXPECT_EQ(status_line(other.read_until_closed()), "HTTP/1.1 503 Service Unavailable");
    open_gate();
    EXPECT_EQ(status_line(held.read_response()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, RefusesBodiesAboveTheLimit) {
    ServerOptions options;
    options.body_limit = 1024;
    start(options);
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        bool interim_continue;
    };
    // 400 is hexadecimal for 1024, so one chunk just reaches the limit and the second, making
    // 2048, goes over it.
    const std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
    // 1024 bytes pass and 1025 do not. The refused 100-continue request sends no body: its
    // declared length alone must bring the 413 in place of the interim answer. The last row has no
    // request text because the loop sends that one in two parts.
    const Case cases[] = {
        {"at the limit", post_text("/echo", std::string(1024, 'a')), "HTTP/1.1 200 OK", false},
        {"declared above the limit", post_text("/echo", std::string(1025, 'a')), "HTTP/1.1 413 Payload Too Large", false},
        {"chunked above the limit",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", false},
        {"expect 100-continue, too large",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", false},
        {"expect 100-continue, fine", "", "HTTP/1.1 100 Continue", true},
    };
    // The first request of a connection is read as it arrives; a later one mostly comes whole and
    // is parsed from what the connection's buffer holds.
    for (const bool kept_alive : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kept_alive ? ", after a first request" : ""));
            // A new capture for each case, so that the counts below belong to this case alone.
            test::LogCapture logs;
            RawConnection connection(port_);
            if (kept_alive) {
                // Answered and read completely, so the case under test is the second request on
                // the connection.
                ASSERT_TRUE(connection.send(post_text("/echo", "first")));
                ASSERT_EQ(status_line(connection.read_response()), "HTTP/1.1 200 OK");
            }
            if (c.interim_continue) {
                ASSERT_TRUE(connection.send(
                    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
                const auto interim = connection.read_response();
                EXPECT_EQ(status_line(interim), c.status);
                ASSERT_TRUE(connection.send("hello"));
                // The final answer may have arrived in the same read as the interim one; reading
                // again would then wait for an answer already taken.
                const auto final_answer = interim.find("got 5") == std::string::npos ? connection.read_response() : interim;
                EXPECT_NE(final_answer.find("got 5"), std::string::npos) << final_answer;
                continue;
            }
            ASSERT_TRUE(connection.send(c.request));
            const auto answer = connection.read_response();
            EXPECT_EQ(status_line(answer), c.status);
            if (std::string(c.status).find("413") != std::string::npos) {
                EXPECT_NE(answer.find(R"({"detail":"Request body too large"})"), std::string::npos);
                // The rest of a refused body may still be on its way and would be taken for a next
                // request if the connection stayed open.
                EXPECT_TRUE(connection.closed_by_peer());
                // (The second round of refusals is over the warnings' rate limit.)
                if (!kept_alive) {
                    // Matched only up to the colon, since the client's port differs from run to
                    // run.
                    EXPECT_EQ(logs.count("server - WARNING - Refused request from 127.0.0.1:"), 1u);
                }
            }
        }
    }
}

TEST_F(HttpServerTest, RefusesForeignHostAndOriginOnceEach) {
    start();
    struct Case {
        const char* headers;
        const char* status;
        const char* logged;
    };
    // A null `logged` marks a request that is served and must leave no warning. The foreign Origin
    // rows carry a loopback Host, so it is the Origin that gets them refused.
    const Case cases[] = {
        {"Host: 127.0.0.1:1234\r\n", "HTTP/1.1 200 OK", nullptr},
        {"Host: localhost\r\nOrigin: http://localhost:3000\r\n", "HTTP/1.1 200 OK", nullptr},
        {"", "HTTP/1.1 200 OK", nullptr},  // no Host at all
        {"Host: evil.example\r\n", "HTTP/1.1 403 Forbidden", "Host evil.example is not a loopback name"},
        {"Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n", "HTTP/1.1 403 Forbidden",
         "Origin https://evil.example is not a loopback origin"},
        {"Host: 127.0.0.1\r\nOrigin: null\r\n", "HTTP/1.1 403 Forbidden", "Origin null is not a loopback origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        test::LogCapture logs;
        RawConnection connection(port_);
        // Written out by hand because get() would add a Host line of its own.
        ASSERT_TRUE(connection.send(std::string("GET /ping HTTP/1.1\r\n") + c.headers + "\r\n"));
        const auto answer = connection.read_response();
        EXPECT_EQ(status_line(answer), c.status);
        if (c.logged) {
            EXPECT_NE(answer.find(R"({"detail":"Forbidden"})"), std::string::npos);
            EXPECT_TRUE(connection.closed_by_peer());
            EXPECT_EQ(logs.count(c.logged), 1u);
            // Together with the line above: the refusal is logged once, and it is the only
            // warning.
            EXPECT_EQ(logs.count("WARNING"), 1u);
        } else {
            EXPECT_EQ(logs.count("WARNING"), 0u);
        }
    }
}

// A page on another loopback port can POST without a preflight only as text/plain, a form or a
// Blob without type; requests with an Origin must therefore name application/json.
TEST_F(HttpServerTest, HttpBrowserPostsNeedJsonContentType) {
    start();
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // A loopback origin, so these requests pass the check on Origin and a refusal must come from
    // the content type.
    const std::string origin = "Origin: http://localhost:8080\r\n";
    // Stricter than is_json_content_type(), which takes "+json" types and an empty one: with an
    // Origin both are refused. A GET needs no type, and neither does a POST without an Origin. The
    // preflight only meets the router's 405.
    const Case cases[] = {
        {"text/plain with Origin", post_text("/echo", "{}", origin + "Content-Type: text/plain\r\n"), "HTTP/1.1 403 Forbidden"},
        {"no Content-Type with Origin", post_text("/echo", "{}", origin), "HTTP/1.1 403 Forbidden"},
        {"form with Origin", post_text("/echo", "a=b", origin + "Content-Type: application/x-www-form-urlencoded\r\n"),
         "HTTP/1.1 403 Forbidden"},
        {"multipart with Origin", post_text("/echo", "", origin + "Content-Type: multipart/form-data; boundary=x\r\n"),
         "HTTP/1.1 403 Forbidden"},
        {"json+ld with Origin", post_text("/echo", "{}", origin + "Content-Type: application/ld+json\r\n"),
         "HTTP/1.1 403 Forbidden"},
        {"application/json with Origin", post_text("/echo", "{}", origin + "Content-Type: Application/JSON; charset=utf-8\r\n"),
         "HTTP/1.1 200 OK"},
        {"GET with Origin", get("/ping", origin), "HTTP/1.1 200 OK"},
        {"no Origin, no Content-Type", post_text("/echo", "{}"), "HTTP/1.1 200 OK"},
        {"no Origin, text/plain", post_text("/echo", "{}", "Content-Type: text/plain\r\n"), "HTTP/1.1 200 OK"},
        {"preflight", "OPTIONS /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
                          "Access-Control-Request-Method: POST\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.request));
        const auto answer = connection.read_response();
        EXPECT_EQ(status_line(answer), c.status);
        // Without such a header a browser takes the preflight as failed and does not send the JSON
        // post it was asking for.
        EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos);
        if (std::string(c.status).find("403") != std::string::npos) {
            EXPECT_NE(answer.find(R"({"detail":"Forbidden"})"), std::string::npos);
            EXPECT_EQ(logs.count("must have Content-Type application/json"), 1u);
        }
    }
}

TEST_F(HttpServerTest, ClosesIdleKeepAliveConnections) {
    ServerOptions options;
    // Both limits are short because they cover different clients: header_limit the one that never
    // asks, keep_alive the one already answered.
    options.keep_alive = 100ms;
    options.header_limit = 100ms;
    start(options);
    RawConnection never_asks(port_), asked_once(port_);
    ASSERT_TRUE(asked_once.send(get("/ping")));
    EXPECT_EQ(status_line(asked_once.read_response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(never_asks.closed_by_peer());
    EXPECT_TRUE(asked_once.closed_by_peer());
}

// A client that connects and says nothing, or sends its header a byte now and then, gives its slot
// back after the header limit; a kept-alive connection between requests idles much longer.
TEST_F(HttpServerTest, HttpHeaderTimeIsBoundedWhileIdleKeepAliveIsNot) {
    ServerOptions options;
    // Far apart on purpose: within the test's run only the header limit can close a connection.
    options.keep_alive = 60s;
    options.header_limit = 300ms;
    start(options);
    RawConnection silent(port_), trickling(port_), kept(port_), second_trickles(port_);
    // A request line without the blank line that would end the header.
    ASSERT_TRUE(trickling.send("GET /ping HTTP/1.1\r\n"));
    ASSERT_TRUE(kept.send(get("/ping")));
    EXPECT_EQ(status_line(kept.read_response()), "HTTP/1.1 200 OK");
    ASSERT_TRUE(second_trickles.send(get("/ping")));
    EXPECT_EQ(status_line(second_trickles.read_response()), "HTTP/1.1 200 OK");
    // The second request on a kept-alive connection is begun and not finished, which moves it from
    // the long idle limit to the short header limit.
    ASSERT_TRUE(second_trickles.send("GET /ping HTTP/1.1\r\nHost: 127"));
    // Three pauses of 100 ms use up the 300 ms although a line arrives after each. The limit thus
    // runs over the whole header and does not start again with every byte.
    for (int step = 0; step < 3; ++step) {
        std::this_thread::sleep_for(100ms);
        trickling.send("X-Slow: 1\r\n");  // keeps sending, never finishes
    }
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(trickling.closed_by_peer());
    EXPECT_TRUE(second_trickles.closed_by_peer());
    // Three of the four have been closed, and the one left is `kept`.
    EXPECT_TRUE(wait_for_connections(1));
    // Idle for longer than the header limit, and still served.
    ASSERT_TRUE(kept.send(get("/ping")));
    EXPECT_EQ(status_line(kept.read_response()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, FaultsAndMalformedRequestsDoNotStopTheServer) {
    start();
    struct Case {
        std::string request;
        const char* status;
    };
    // The order matters: the plain ping comes last and shows that the server still answers after a
    // throwing handler, a line that is no HTTP and a header of 20000 bytes.
    const Case cases[] = {
        {get("/throws"), "HTTP/1.1 500 Internal Server Error"},
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {get("/ping"), "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        // A connection for each case, so a failed request cannot affect the next through a shared
        // socket.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.request));
        EXPECT_EQ(status_line(connection.read_response()), c.status) << c.request.substr(0, 40);
    }
}

TEST_F(HttpServerTest, ListenNamesTheAddressWhenThePortIsTaken) {
    start();
    ServerOptions options;
    // The port the running server already holds, so the second listen() has to fail.
    options.port = port_;
    options.log = log::get("server");
    auto second = std::make_shared<HttpServer>(context_.get_executor(), router_, options);
    try {
        second->listen();
        ADD_FAILURE() << "listening twice on one port succeeded";
    } catch (const std::runtime_error& error) {
        // Compared whole, so the address and port must be named along with the system's own
        // reason.
        EXPECT_EQ(std::string(error.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
    }
}

}  // namespace
}  // namespace qel::http
