#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "http/message.hpp"
#include "http/request.hpp"
#include "http/robot_client.hpp"
#include "net/query_map.hpp"
#include "relay/proxy_state.hpp"
#include "relay/relay_services.hpp"
#include "server/route_match.hpp"
#include "sync/broadcast.hpp"

namespace velkor::server {

// What the routes hold, built once per bind by run_server and copied into every
// connection task: the shared records, the robot client, and what the program around the
// server handed in (the window's notices, the task runtime).
struct RouteContext {
  relay::SharedProxyState proxy_state;
  http::SharedRobotClient robot_client;
  sync::BroadcastSender<events::Event> events_tx;
  sync::BroadcastSender<relay::ShutdownSignal> shutdown_tx;
  relay::RelayServices services;
};

// The reply to a path under /proxy that no WebSocket route took: 404, empty body, no headers
// of its own.
http::Response proxy_prefix_response();

// Preflight for OPTIONS; else the gate, then the robot's reply or an error reply; CORS
// headers on every reply.
boost::asio::awaitable<http::Response> handle_http_request(http::Request request,
                                                           const RouteContext& context);

// Every request that is not a WebSocket upgrade taken by the two WebSocket routes: a path
// under /proxy gets proxy_prefix_response(), every other one handle_http_request.
boost::asio::awaitable<http::Response> route_plain_request(http::Request request,
                                                           const RouteContext& context);

}  // namespace velkor::server
