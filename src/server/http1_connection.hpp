#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/routes.hpp"

namespace velkor::server {

// Serves HTTP/1.1 with keep-alive and WebSocket upgrades on one connection. `buffer` holds
// bytes already read from it.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream,
                                         boost::beast::flat_buffer buffer, RouteContext context);

}  // namespace velkor::server
