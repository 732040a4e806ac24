#pragma once

// Accepting a client's WebSocket upgrade. Includes Beast: only the WebSocket code and the
// server's upgrade code include this header.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "websocket/web_socket.hpp"

namespace velkor::websocket {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The RFC 6455 accept value of a Sec-WebSocket-Key, whatever its length.
std::string accept_value_for(std::string_view key);

// The 101 for an upgrade request the routes took: Upgrade, Connection and the accept value
// of the request's key as sent, and no other header.
boost::beast::websocket::response_type switching_protocols_reply(const UpgradeRequest& request);

// Writes that 101 on `stream`; false when the connection failed first.
boost::asio::awaitable<bool> write_switching_protocols(const UpgradeRequest& request,
                                                       boost::beast::tcp_stream& stream);

// Writes that 101 on `stream` and opens a server-side WebSocket on it; empty when the
// connection failed first. Beast's own accept would refuse what the routes take (a key of
// any length, HTTP/1.0) and adds a Server header of its own.
boost::asio::awaitable<std::optional<WebSocket>> accept_client_upgrade(
    const UpgradeRequest& request, boost::beast::tcp_stream stream);

}  // namespace velkor::websocket
