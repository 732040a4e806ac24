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

// The largest frame the relay reads; a larger one is a read error too.
inline constexpr std::size_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

// The relay's read limits, checked as it reads a message with read_some, each read taking
// at most READ_LIMIT bytes: Beast limits only whole messages, and on doing so sends a
// close frame of its own, where a read error should simply end the relay.
//
// A frame's length is the bytes read of it so far plus what Beast still expects of it
// (read_size_hint). The hint cannot tell 1 byte left from none in a non-final frame;
// counting it as none undercounts by at most one, and since a read takes fewer bytes than
// the limit, a frame over the limit still leaves at least two bytes after its first read
// and is refused there, before it is buffered. A message is refused as soon as its bytes
// so far and the rest of its current frame exceed MAX_MESSAGE_BYTES.
class ReadLimits {
 public:
  static constexpr std::size_t READ_LIMIT = MAX_FRAME_BYTES - 1;

  // Leaves the limits to ReadLimits: no message limit of Beast's own on `socket`.
  static void take_over(WebSocket& socket);

  // After each read_some of a message on `socket`, with the bytes it delivered and the
  // message's bytes so far: false once the frame or the message is over its limit.
  bool admit(const WebSocket& socket, std::size_t bytes, std::size_t message_bytes);

 private:
  std::size_t frame_bytes_ = 0;
};

// The settings every socket of ours gets: the message limit, whole messages sent as one
// frame, no time limit of our own, and no delay of small writes (TCP_NODELAY).
void apply_socket_settings(WebSocket& socket);

}  // namespace velkor::websocket
