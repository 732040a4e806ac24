#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/robot_client.hpp"
#include "net/ip_address.hpp"
#include "websocket/frame_socket.hpp"

namespace velkor::websocket {

// Where the relay opens its WebSocket: the robot's address and port, and the request
// target (the client's path as received, then "?" and the re-encoded query when it has
// pairs).
struct RobotTarget {
  net::IpAddress ip;
  std::uint16_t port;
  std::string target;
};

// How opening the robot's WebSocket failed.
enum class HandshakeFailure {
  Request,  // no answer: the connection failed, or broke before an answer arrived
  Upgrade,  // the robot answered but did not accept the WebSocket
};

// The Host header as an HTTP client derives it from "ws://host:port": the port only when
// it is not 80.
std::string host_header(const RobotTarget& robot);

// Checks on the robot's handshake answer beyond what Beast checks itself (status 101,
// Connection listing "upgrade", Upgrade "websocket", the accept key): the whole Connection
// value is "upgrade" and the Upgrade value "websocket", both ignoring ASCII case, no value
// of the three handshake headers holds anything but visible ASCII, space or tab, and no
// sub-protocol was chosen, since none was asked for.
bool is_strict_handshake_answer(const boost::beast::websocket::response_type& answer);

// "http://host:port/target": the address through which `robot_client` reaches the robot's
// WebSocket service (libcurl speaks no ws:// here; the connection is the same).
std::string connection_url(const RobotTarget& robot);

// Connects to the robot through `robot_client`, so that its proxy settings apply, and
// performs the RFC 6455 handshake over that connection with a fresh key, asking for no
// sub-protocol and no extension and passing on none of the client's headers. The socket
// runs on the calling coroutine's executor and comes with whatever the robot sent after its
// answer. No time limit of our own.
boost::asio::awaitable<std::expected<UpgradedConnection, HandshakeFailure>> open_robot_socket(
    const http::SharedRobotClient& robot_client, RobotTarget robot);

}  // namespace velkor::websocket
