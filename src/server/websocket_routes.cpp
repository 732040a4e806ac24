/*
 * Serves the two WebSocket routes: the status socket, and the relay that joins a client's upgrade
 * to the robot. Both subscribe to their broadcast channel before any handshake. The relay asks the
 * proxy gate for the robot address. A refusal is reported as an Error event plus a 404 handed back
 * to the connection code; otherwise the client's socket and any bytes already buffered move into
 * the relay.
 */
#include "server/websocket_routes.hpp"

#include <boost/beast/core/buffers_to_string.hpp>

#include "events/send_event.hpp"
#include "relay/proxy_gate.hpp"
#include "websocket/relay.hpp"
#include "websocket/status_socket.hpp"

namespace velkor::server {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

std::string_view ws_gate_code(relay::ProxyGateError error) {
  return error == relay::ProxyGateError::ProxyNotRunning ? "proxy-not-running-ws" : "no-ip-ws";
}

// The robot's side of a relay: "ws://{host}:{port}{path}", then the query re-encoded from
// the client's pairs; no "?" at all without pairs.
websocket::RobotTarget relay_target(const net::IpAddress& robot_ip, std::string path,
                                    const net::QueryMap& query) {
  if (auto encoded = net::encode_query_map(query); !encoded.empty()) path += "?" + encoded;
  return {robot_ip, relay::pick_robot_port(robot_ip), std::move(path)};
}

}  // namespace

asio::awaitable<void> handle_status_request(UpgradeRequest request, beast::tcp_stream stream,
                                            const RouteContext& context) {
  // The subscription is made before the handshake, so the receiver already exists while the 101 is
  // being written.
  auto receiver = context.events_tx.subscribe();
  auto socket = co_await websocket::accept_client_upgrade(request, std::move(stream));
  if (!socket) co_return;
  co_await websocket::open_status_socket(context.proxy_state, std::move(*socket),
                                         std::move(receiver), context.events_tx, context.services);
}

asio::awaitable<std::optional<http::Response>> handle_relay_request(
    UpgradeRequest& request, beast::tcp_stream& stream, beast::flat_buffer& buffer,
    std::string path, net::QueryMap query, const RouteContext& context) {
  // The subscription comes first, before the gate or the handshake, so the receiver exists during
  // the whole relay setup.
  auto shutdown_rx = context.shutdown_tx.subscribe();
  auto robot_ip = relay::gate_robot_ip(context.proxy_state);
  if (!robot_ip) {
    events::send_event_to_ws(
        context.events_tx,
        events::Event::error(std::string(ws_gate_code(robot_ip.error())),
                             std::string(relay::gate_error_text(robot_ip.error()))));
    co_return http::Response{.status = 404, .headers = {}, .body = {}};
  }
  // When the 101 cannot be written there is nothing left to send, so the result is empty, just as
  // after a relay.
  if (!co_await websocket::write_switching_protocols(request, stream)) co_return std::nullopt;
  websocket::UpgradedConnection client{stream.release_socket(),
                                       beast::buffers_to_string(buffer.data())};
  buffer.clear();
  co_await websocket::relay_to_robot(std::move(client), context.robot_client,
                                     relay_target(*robot_ip, std::move(path), query),
                                     context.events_tx, std::move(shutdown_rx));
  co_return std::nullopt;
}

}  // namespace velkor::server
