#include "websocket/web_socket.hpp"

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
}

}  // namespace velkor::websocket
