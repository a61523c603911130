#include "platform/mcp/remote_common.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/ascii.hpp"
#include "platform/mcp/decode.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp::remote {

std::string excerpt(std::string_view text) {
    std::string line;
    for (char c : text.substr(0, error_detail_chars)) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    if (text.size() > error_detail_chars) line += "...";
    return line;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated;
}

std::string media_type(std::string_view content_type) {
    std::string type;
    for (char c : content_type.substr(0, content_type.find(';')))
        if (c != ' ' && c != '\t') type.push_back(ascii_lower(c));
    return type;
}

awaitable<std::optional<IncomingMessage>> next_message(AsyncQueue<Inbound>& inbox, const bool& closed) {
    if (closed) co_return std::nullopt;
    Inbound item = co_await inbox.pop();
    if (closed) co_return std::nullopt;
    switch (item.kind) {
        case Inbound::Kind::message:
            co_return std::move(item.message);
        case Inbound::Kind::end:
            inbox.push(Inbound{item.kind, {}, {}});
            co_return std::nullopt;
        case Inbound::Kind::failure:
            inbox.push(Inbound{item.kind, item.reason, {}});
            throw TransportError(item.reason);
    }
    co_return std::nullopt;
}

awaitable<void> deliver_text(AsyncQueue<Inbound>& inbox, std::string text) {
    auto messages = co_await decode_received(std::move(text));
    for (auto& message : messages) inbox.push(Inbound{Inbound::Kind::message, {}, std::move(message)});
}

}  // namespace qel::mcp::remote
