// The socket work of the two WebSocket routes. Until it exists, an accepted socket is
// released at once, which closes the connection without a close frame.

#include "server/websocket_routes.hpp"

namespace velkor::server {

boost::asio::awaitable<void> handle_status_upgrade(ClientWebSocket, SharedProxyState,
                                                   sync::BroadcastReceiver<events::Event>,
                                                   sync::BroadcastSender<events::Event>) {
  co_return;
}

boost::asio::awaitable<void> handle_relay_upgrade(ClientWebSocket, net::IpAddress, std::string,
                                                  QueryMap, http::SharedRobotClient,
                                                  sync::BroadcastSender<events::Event>,
                                                  sync::BroadcastReceiver<ShutdownSignal>) {
  co_return;
}

}  // namespace velkor::server
