#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "http/message.hpp"
#include "http/request.hpp"
#include "http/robot_client.hpp"
#include "net/ip_address.hpp"
#include "net/query_map.hpp"
#include "sync/broadcast.hpp"

namespace velkor::http {

// Sends the request to the robot's HTTP service at `robot_ip`, at the same path with the
// query rebuilt from its decoded pairs, and gives the robot's reply
// (status, its end-to-end headers, the whole body, nothing decoded; a body past the
// whole-body limit as a stream). Never fails: a failure
// to build, send or read becomes a 500 or 503 error reply with its Error event.
boost::asio::awaitable<Response> forward_http_request(
    const SharedRobotClient& robot_client, const net::IpAddress& robot_ip, Request request,
    const sync::BroadcastSender<events::Event>& events_tx);

// The robot's reply made ready for the relay to frame it itself: no Content-Length or
// Transfer-Encoding (a reply to HEAD keeps them unless its status never has a body), no
// connection-level header, and no header whose name or value holds CR, LF or NUL.
void frame_robot_reply(Response& reply, bool is_head);

// The robot's address with the query map appended ("?" only when there are pairs).
std::string robot_request_url(const net::IpAddress& robot_ip, std::string_view path,
                              const net::QueryMap& query);

}  // namespace velkor::http
