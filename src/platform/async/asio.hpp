// Short names for the Asio pieces used everywhere.
#pragma once
#include <boost/asio.hpp>

namespace qel {
namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
inline constexpr auto use_nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace qel
