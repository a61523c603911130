#include "platform/oauth/http_fetch.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/mcp/http_connection.hpp"
#include "platform/mcp/remote_common.hpp"

namespace qel::oauth {

namespace http = boost::beast::http;

json FetchReply::object() const {
    json value = json::parse(body, nullptr, false);
    if (!value.is_object()) return json(json::value_t::discarded);
    return value;
}

awaitable<FetchReply> fetch(FetchRequest request, std::chrono::steady_clock::duration limit) {
    constexpr std::size_t body_limit = 1024 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    mcp::HttpConnection connection{executor, request.url};
    co_await connection.connect(deadline);
    http::request<http::string_body> message{http::string_to_verb(request.method), request.url.target, 11};
    message.set(http::field::host, request.url.authority());
    message.set(http::field::user_agent, mcp::remote::user_agent);
    message.set(http::field::accept, "application/json");
    for (const auto& [name, value] : request.headers) message.set(name, value);
    if (!request.body.empty() || request.method == "POST") {
        message.set(http::field::content_type, request.content_type);
        message.body() = std::move(request.body);
    }
    message.prepare_payload();
    connection.expires_at(deadline);
    auto ec = co_await connection.write(message);
    http::response_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    boost::beast::flat_buffer buffer;
    if (!ec) ec = co_await connection.read(buffer, parser);
    connection.close();
    if (ec == http::error::body_limit)
        throw std::runtime_error(fmt::format("The answer of {} is larger than {} bytes", request.url.str(), body_limit));
    if (ec == boost::beast::error::timeout)
        throw std::runtime_error(fmt::format("{} did not answer in time", request.url.str()));
    if (ec)
        throw std::runtime_error(
            fmt::format("The request to {} failed: {}", request.url.str(), mcp::describe_network_error(ec)));
    FetchReply reply;
    reply.status = parser.get().result_int();
    reply.content_type = mcp::remote::media_type(parser.get()[http::field::content_type]);
    reply.body = std::move(parser.get().body());
    co_return reply;
}

}  // namespace qel::oauth
