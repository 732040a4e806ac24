#include "websocket/web_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace velkor::websocket {

namespace beast = boost::beast;

void OutgoingFrames::begin(const unsigned char* bytes, std::size_t size) {
  constexpr unsigned CLOSE_OPCODE = 0x8;
  if (size < 2) return;
  std::uint64_t payload = bytes[1] & 0x7f;
  std::size_t length_bytes = payload == 126 ? 2 : payload == 127 ? 8 : 0;
  if (size < 2 + length_bytes) return;
  if (length_bytes != 0) {
    payload = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) payload = payload << 8 | bytes[2 + i];
  }
  bool masked = (bytes[1] & 0x80) != 0;
  left = 2 + length_bytes + (masked ? 4 : 0) + payload;
  // A close frame of ours that answers no close of the peer's is the layer failing the
  // connection: the connection ends without it.
  dropping = (bytes[0] & 0x0f) == CLOSE_OPCODE && !peer_closed;
}

void OutgoingFrames::wrote(std::size_t bytes) {
  if (!watching) return;
  left -= std::min<std::uint64_t>(left, bytes);
  if (left == 0) dropping = false;
}

void teardown(beast::role_type, Transport& transport, boost::system::error_code& ec) {
  transport.next_layer().socket().close(ec);
}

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
  // From here on every write is a frame; the peer's close frame makes the next close of
  // ours its answer.
  auto frames = socket.next_layer().frames();
  frames->watching = true;
  frames->left = 0;
  socket.control_callback([frames](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::close) frames->peer_closed = true;
  });
}

}  // namespace velkor::websocket
