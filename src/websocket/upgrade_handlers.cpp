// The two seams of the server's WebSocket routes: an accepted status socket or relay
// socket, run in the connection's task until it ends.

#include "relay/proxy_gate.hpp"
#include "server/websocket_routes.hpp"
#include "websocket/relay.hpp"
#include "websocket/status_socket.hpp"

namespace velkor::server {

boost::asio::awaitable<void> handle_status_upgrade(ClientWebSocket socket,
                                                   relay::SharedProxyState proxy_state,
                                                   sync::BroadcastReceiver<events::Event> receiver,
                                                   sync::BroadcastSender<events::Event> events_tx,
                                                   relay::RelayServices services) {
  co_await websocket::open_status_socket(std::move(proxy_state), std::move(socket),
                                         std::move(receiver), std::move(events_tx),
                                         std::move(services));
}

boost::asio::awaitable<void> handle_relay_upgrade(
    ClientWebSocket socket, net::IpAddress robot_ip, std::string path, QueryMap query,
    http::SharedRobotClient robot_client, sync::BroadcastSender<events::Event> events_tx,
    sync::BroadcastReceiver<relay::ShutdownSignal> shutdown_rx) {
  // The robot's address "ws://{host}:{port}{path}", then the query re-encoded from the
  // client's pairs; no "?" at all without pairs.
  std::string target = std::move(path);
  if (auto encoded = encode_query_map(query); !encoded.empty()) target += "?" + encoded;
  websocket::RobotTarget robot{robot_ip, relay::pick_robot_port(robot_ip), std::move(target)};
  co_await websocket::relay_to_robot(std::move(socket), std::move(robot_client), std::move(robot),
                                     std::move(events_tx), std::move(shutdown_rx));
}

}  // namespace velkor::server
