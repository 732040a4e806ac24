/*
 * Decides whether a request may reach the robot and builds the robot's URL for it. gate_robot_ip
 * reads the shared ProxyState under its lock and returns either the address or the reason it
 * refuses, which gate_error_text turns into text. With an address, robot_http_url and robot_ws_url
 * pick the port and assemble the URL through robot_url.
 */
#include "relay/proxy_gate.hpp"

#include "env/env_ports.hpp"

namespace velkor::relay {

std::string_view gate_error_text(ProxyGateError error) {
  switch (error) {
    case ProxyGateError::ProxyNotRunning:
      return "Proxy is not activated, please activate the proxy.";
    case ProxyGateError::NoIp:
      return "No IP address provided for the robot, please provide one.";
  }
  // This is reached only for a value outside the enum's named ones, and gives an empty view.
  return {};
}

std::expected<net::IpAddress, ProxyGateError> gate_robot_ip(const SharedProxyState& state) {
  auto locked = state->lock();
  // The switch is checked first, so an inactive relay with no address reports ProxyNotRunning.
  if (!locked->active) return std::unexpected(ProxyGateError::ProxyNotRunning);
  if (!locked->robot_ip) return std::unexpected(ProxyGateError::NoIp);
  // The address is copied into the result before the lock is released at return.
  return *locked->robot_ip;
}

std::uint16_t pick_robot_port(const net::IpAddress& robot_ip) {
  static const auto LOCALHOST = net::IpAddress::v4({127, 0, 0, 1});
  if (robot_ip == LOCALHOST)
    return read_port_from_env("ROBOT_PORT_LOCALHOST", DEFAULT_LOCAL_ROBOT_PORT);
  return ROBOT_SERVICE_PORT;
}

std::string robot_host_text(const net::IpAddress& robot_ip) {
  if (robot_ip.is_v4()) return net::to_string(robot_ip);
  // The brackets keep the port's ":" apart from the address's own colons, as in "[::1]:80".
  return "[" + net::to_string(robot_ip) + "]";
}

std::string robot_url(std::string_view scheme, const net::IpAddress& robot_ip, std::uint16_t port,
                      std::string_view target) {
  std::string url(scheme);
  url += "://";
  url += robot_host_text(robot_ip);
  url += ':';
  url += std::to_string(port);
  // The authority ends at the first "/": with one always there, no text of the target can
  // become a user name, a host or a port.
  if (!target.starts_with('/')) url += '/';
  url += target;
  return url;
}

std::string robot_http_url(const net::IpAddress& robot_ip, std::string_view path) {
  return robot_url("http", robot_ip, pick_robot_port(robot_ip), path);
}

std::string robot_ws_url(const net::IpAddress& robot_ip, std::string_view path) {
  return robot_url("ws", robot_ip, pick_robot_port(robot_ip), path);
}

}  // namespace velkor::relay
