#pragma once

// The WebSocket stream type of both kinds of socket. Includes Beast: only the WebSocket
// code and the server's upgrade code include this header.

#include <cstddef>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace velkor::websocket {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The largest message either kind of socket reads; a larger one is a read error.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

// The settings every socket of ours gets: the message limit, whole messages sent as one
// frame, and no time limit of our own.
void apply_socket_settings(WebSocket& socket);

}  // namespace velkor::websocket
