#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/routes.hpp"

namespace velkor::server {

// The largest request head read: the request line and every header line. Browsers send
// cookie headers far beyond the 8 KiB of many servers; a larger head gets 431 (or 414 for a
// request line that long) and the end of its connection.
inline constexpr std::size_t MAX_REQUEST_HEAD_SIZE = 64 * 1024;

// Serves HTTP/1.1 with keep-alive and WebSocket upgrades on one connection. `buffer` holds
// bytes already read from it.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream,
                                         boost::beast::flat_buffer buffer, RouteContext context);

}  // namespace velkor::server
