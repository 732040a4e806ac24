/*
 * Answers HTTP requests that no WebSocket route took. OPTIONS gets the CORS preflight, paths under
 * /proxy get a bare 404, and everything else passes the proxy gate and is forwarded to the robot.
 * The reply that results, error or forwarded, gets CORS headers built from the request's Origin
 * and Access-Control-Request-Headers.
 */
#include "server/routes.hpp"

#include "http/error_response.hpp"
#include "http/forward.hpp"
#include "relay/proxy_gate.hpp"
#include "server/cors.hpp"

namespace velkor::server {

namespace {

std::string_view http_gate_code(relay::ProxyGateError error) {
  return error == relay::ProxyGateError::ProxyNotRunning ? "proxy-not-running-http" : "no-ip-http";
}

}  // namespace

http::Response proxy_prefix_response() {
  return http::Response{.status = 404, .headers = {}, .body = {}};
}

boost::asio::awaitable<http::Response> handle_http_request(http::Request request,
                                                           const RouteContext& context) {
  if (request.method == "OPTIONS") co_return build_preflight_response(request.headers);

  // Only these two request headers shape the CORS reply; keep them, forward the rest.
  http::Headers cors_source;
  // These are copied out before the request is moved into the forward call, after which its
  // headers can no longer be read.
  for (auto name : {"Origin", "Access-Control-Request-Headers"})
    if (auto value = http::first_value(request.headers, name))
      cors_source.push_back(http::Header{name, std::string(*value)});

  http::Response reply;
  auto robot_ip = relay::gate_robot_ip(context.proxy_state);
  if (!robot_ip) {
    // The gate's refusal becomes a 404 whose code tells whether the proxy was not running or no
    // robot address was known.
    reply =
        http::build_error_response(context.events_tx, 404, relay::gate_error_text(robot_ip.error()),
                                   std::nullopt, http_gate_code(robot_ip.error()));
  } else {
    reply = co_await http::forward_http_request(context.robot_client, *robot_ip, std::move(request),
                                                context.events_tx);
  }
  add_cors_headers(reply, cors_source);
  co_return reply;
}

boost::asio::awaitable<http::Response> route_plain_request(http::Request request,
                                                           const RouteContext& context) {
  if (is_proxy_prefix_path(net::path_of_target(request.target))) co_return proxy_prefix_response();
  co_return co_await handle_http_request(std::move(request), context);
}

}  // namespace velkor::server
