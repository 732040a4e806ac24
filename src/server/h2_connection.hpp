#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/routes.hpp"

namespace velkor::server {

// Serves HTTP/2 with prior knowledge on one connection whose first bytes, the connection
// preface included, are in `buffer`. Requests run concurrently, each through the routes.
boost::asio::awaitable<void> serve_h2(boost::beast::tcp_stream stream,
                                      boost::beast::flat_buffer buffer, RouteContext context);

}  // namespace velkor::server
