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

boost::asio::awaitable<http::Response> handle_http_request(
    std::string method, std::string path, net::QueryMap query, http::Headers headers,
    std::string body, const RouteContext& context, std::shared_ptr<http::BodyPipe> body_stream) {
  if (method == "OPTIONS") co_return build_preflight_response(headers);

  // Only these two request headers shape the CORS reply; keep them, forward the rest.
  http::Headers cors_source;
  for (auto name : {"Origin", "Access-Control-Request-Headers"})
    if (auto value = http::first_value(headers, name))
      cors_source.push_back(http::Header{name, std::string(*value)});

  http::Response reply;
  auto robot_ip = relay::gate_robot_ip(context.proxy_state);
  if (!robot_ip) {
    reply =
        http::build_error_response(context.events_tx, 404, relay::gate_error_text(robot_ip.error()),
                                   std::nullopt, http_gate_code(robot_ip.error()));
  } else {
    http::ForwardedRequest forwarded{.method = std::move(method),
                                     .path = std::move(path),
                                     .query = std::move(query),
                                     .headers = std::move(headers),
                                     .body = std::move(body),
                                     .body_stream = std::move(body_stream)};
    reply = co_await http::forward_http_request(context.robot_client, *robot_ip,
                                                std::move(forwarded), context.events_tx);
  }
  add_cors_headers(reply, cors_source);
  co_return reply;
}

boost::asio::awaitable<http::Response> route_plain_request(PlainRequest request,
                                                           const RouteContext& context) {
  std::string path(path_of_target(request.target));
  if (is_proxy_prefix_path(path)) co_return proxy_prefix_response();
  auto query = net::parse_query_map(net::query_of_target(request.target));
  co_return co_await handle_http_request(
      std::move(request.method), std::move(path), std::move(query), std::move(request.headers),
      std::move(request.body), context, std::move(request.body_stream));
}

}  // namespace velkor::server
