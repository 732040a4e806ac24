#pragma once

// The two WebSocket routes. Includes Beast: only the connection code includes this header.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "net/ip_address.hpp"
#include "server/routes.hpp"
#include "websocket/client_upgrade.hpp"
#include "websocket/web_socket.hpp"

namespace velkor::server {

using UpgradeRequest = websocket::UpgradeRequest;
using ClientWebSocket = websocket::WebSocket;

// The /proxy/status upgrade: subscribes to the events, answers 101 and hands the socket on.
// Takes the connection over; a failed upgrade ends it quietly.
boost::asio::awaitable<void> handle_status_request(UpgradeRequest request,
                                                   boost::beast::tcp_stream stream,
                                                   const RouteContext& context);

// Any other WebSocket upgrade: subscribes to the shutdown signal, then asks the gate. A refusal
// gives the Error event and the 404 to send on the same connection; otherwise the connection is
// taken over (101, then the relay, which parses what `buffer` holds past the request as the
// client's first frames) and the result is empty.
boost::asio::awaitable<std::optional<http::Response>> handle_relay_request(
    UpgradeRequest& request, boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    std::string path, net::QueryMap query, const RouteContext& context);

}  // namespace velkor::server
