/*
 * Requests are dispatched straight to a router, without a server or sockets, each on an io_context
 * run until the answer is there. Paths match exactly, with case and trailing slash counting and
 * the query left out. A known path under another method gives 405 with the allowed methods, an
 * unknown path 404.
 */
#include <gtest/gtest.h>

#include "platform/http/router.hpp"
#include "run_loop.hpp"

namespace qel::http {
namespace {

// 11 is Beast's number for HTTP/1.1.
Request make_request(Verb method, std::string target) {
    Request request{method, target, 11};
    return request;
}

TEST(Router, RoutesByMethodAndPathAndAnswers404Or405) {
    Router router;
    router.add(Verb::get, "/ping", [](const Request&) -> awaitable<Response> { co_return text_response(Status::ok, "ping"); });
    router.add(Verb::post, "/ping", [](const Request&) -> awaitable<Response> { co_return text_response(Status::ok, "posted"); });
    router.add(Verb::post, "/only_post", [](const Request&) -> awaitable<Response> { co_return text_response(Status::ok, "op"); });
    struct Case {
        Verb method;
        const char* target;
        unsigned status;
        const char* body;
        const char* allow;
    };
    const Case cases[] = {
        {Verb::get, "/ping", 200, "ping", ""},
        {Verb::post, "/ping", 200, "posted", ""},
        {Verb::get, "/ping?x=1", 200, "ping", ""},
        {Verb::get, "/only_post", 405, R"({"detail":"Method Not Allowed"})", "POST"},
        {Verb::put, "/ping", 405, R"({"detail":"Method Not Allowed"})", "GET, POST"},
        {Verb::get, "/nothing", 404, R"({"detail":"Not Found"})", ""},
        {Verb::get, "/ping/", 404, R"({"detail":"Not Found"})", ""},
        {Verb::get, "/PING", 404, R"({"detail":"Not Found"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        asio::io_context context;
        // Named so that it outlives the dispatch: the handlers take the request by reference.
        const auto request = make_request(c.method, c.target);
        auto response = test::run_until_done(context, router.dispatch(request));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_EQ(response->body(), c.body);
        // Beast gives an empty text for an absent field, so "" in the table also stands for no
        // Allow header.
        EXPECT_EQ(std::string((*response)[bhttp::field::allow]), c.allow);
    }
}

}  // namespace
}  // namespace qel::http
