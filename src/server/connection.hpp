#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/routes.hpp"

namespace velkor::server {

// Serves one accepted connection until it ends: HTTP/2 when the peer opens with the
// HTTP/2 connection preface, HTTP/1.1 otherwise.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              RouteContext context);

}  // namespace velkor::server
