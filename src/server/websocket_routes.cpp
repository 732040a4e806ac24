#include "server/websocket_routes.hpp"

#include "events/send_event.hpp"
#include "relay/proxy_gate.hpp"

namespace velkor::server {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

std::string_view ws_gate_code(relay::ProxyGateError error) {
  return error == relay::ProxyGateError::ProxyNotRunning ? "proxy-not-running-ws" : "no-ip-ws";
}

}  // namespace

asio::awaitable<void> handle_status_request(UpgradeRequest request, beast::tcp_stream stream,
                                            const RouteContext& context) {
  auto receiver = context.events_tx.subscribe();
  auto socket = co_await websocket::accept_client_upgrade(request, std::move(stream));
  if (!socket) co_return;
  co_await handle_status_upgrade(std::move(*socket), context.proxy_state, std::move(receiver),
                                 context.events_tx, context.services);
}

asio::awaitable<std::optional<http::Response>> handle_relay_request(UpgradeRequest& request,
                                                                    beast::tcp_stream& stream,
                                                                    std::string path,
                                                                    QueryMap query,
                                                                    const RouteContext& context) {
  auto shutdown_rx = context.shutdown_tx.subscribe();
  auto robot_ip = relay::gate_robot_ip(context.proxy_state);
  if (!robot_ip) {
    events::send_event_to_ws(
        context.events_tx,
        events::Event::error(std::string(ws_gate_code(robot_ip.error())),
                             std::string(relay::gate_error_text(robot_ip.error()))));
    co_return http::Response{.status = 404, .headers = {}, .body = {}};
  }
  auto socket = co_await websocket::accept_client_upgrade(request, std::move(stream));
  if (!socket) co_return std::nullopt;
  co_await handle_relay_upgrade(std::move(*socket), *robot_ip, std::move(path), std::move(query),
                                context.robot_client, context.events_tx, std::move(shutdown_rx));
  co_return std::nullopt;
}

}  // namespace velkor::server
