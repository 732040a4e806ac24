#pragma once

// The two WebSocket routes and the seams where the socket work plugs in. Includes Beast:
// only the connection code and the WebSocket code include this header.

#include <boost/asio/awaitable.hpp>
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

// Runs an accepted status WebSocket until it ends. `receiver` was subscribed before the
// 101 reply, so it holds every event sent since the request arrived.
boost::asio::awaitable<void> handle_status_upgrade(ClientWebSocket socket,
                                                   relay::SharedProxyState proxy_state,
                                                   sync::BroadcastReceiver<events::Event> receiver,
                                                   sync::BroadcastSender<events::Event> events_tx,
                                                   relay::RelayServices services);

// Runs an accepted relay to the robot at `robot_ip` until it ends. `shutdown_rx` was
// subscribed when the route took the request, before the gate.
boost::asio::awaitable<void> handle_relay_upgrade(
    ClientWebSocket socket, net::IpAddress robot_ip, std::string path, QueryMap query,
    http::SharedRobotClient robot_client, sync::BroadcastSender<events::Event> events_tx,
    sync::BroadcastReceiver<relay::ShutdownSignal> shutdown_rx);

// status_route: subscribes to the events, answers 101 and hands the socket on. Takes the
// connection over; a failed upgrade ends it quietly.
boost::asio::awaitable<void> handle_status_request(UpgradeRequest request,
                                                   boost::beast::tcp_stream stream,
                                                   const RouteContext& context);

// relay_route: subscribes to the shutdown signal, then asks the gate. A refusal gives the
// Error event and the 404 to send on the same connection; otherwise the connection is
// taken over (101, then the relay) and the result is empty.
boost::asio::awaitable<std::optional<http::Response>> handle_relay_request(
    UpgradeRequest& request, boost::beast::tcp_stream& stream, std::string path, QueryMap query,
    const RouteContext& context);

}  // namespace velkor::server
