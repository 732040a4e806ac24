#include "websocket/web_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace velkor::websocket {

namespace beast = boost::beast;

void apply_socket_settings(WebSocket& socket) {
  socket.read_message_max(MAX_MESSAGE_BYTES);
  socket.auto_fragment(false);
  beast::websocket::stream_base::timeout none;
  none.handshake_timeout = beast::websocket::stream_base::none();
  none.idle_timeout = beast::websocket::stream_base::none();
  none.keep_alive_pings = false;
  socket.set_option(none);
  // A deadline left on the transport by the HTTP side would cut the socket off later.
  beast::get_lowest_layer(socket).expires_never();
  // Each message goes out as soon as it is written: a small frame must not wait for the
  // peer's acknowledgement of the previous one.
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).socket().set_option(boost::asio::ip::tcp::no_delay(true),
                                                      ignored);
}

void ReadLimits::take_over(WebSocket& socket) {
  socket.read_message_max(0);
}

bool ReadLimits::admit(const WebSocket& socket, std::size_t bytes, std::size_t message_bytes) {
  frame_bytes_ += bytes;
  std::size_t left = socket.is_message_done() ? 0 : socket.read_size_hint(1);
  if (left == 1) left = 0;  // possibly none: see above
  if (left > MAX_MESSAGE_BYTES || frame_bytes_ + left > MAX_FRAME_BYTES ||
      message_bytes + left > MAX_MESSAGE_BYTES)
    return false;
  if (left == 0) frame_bytes_ = 0;
  return true;
}

}  // namespace velkor::websocket
