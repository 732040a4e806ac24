#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/ip_address.hpp"
#include "relay/proxy_state.hpp"

namespace velkor::relay {

inline constexpr std::uint16_t ROBOT_SERVICE_PORT = 80;

// Why nothing may reach the robot right now.
enum class ProxyGateError { ProxyNotRunning, NoIp };

// "Proxy is not activated, please activate the proxy." or
// "No IP address provided for the robot, please provide one."
std::string_view gate_error_text(ProxyGateError error);

// The robot's address when the relay is enabled and the address is known. Takes the
// ProxyState lock for one short read.
std::expected<net::IpAddress, ProxyGateError> gate_robot_ip(const SharedProxyState& state);

// 80, or for the robot at exactly 127.0.0.1 the port of ROBOT_PORT_LOCALHOST (default
// 8080), read anew at every call so that a changed environment applies at once.
std::uint16_t pick_robot_port(const net::IpAddress& robot_ip);

// The host as it stands in a URL: dotted IPv4, or IPv6 in square brackets.
std::string robot_host_text(const net::IpAddress& robot_ip);

// "http://{host}:{port}{path}" and "ws://{host}:{port}{path}"; the path as received.
std::string robot_http_url(const net::IpAddress& robot_ip, std::string_view path);
std::string robot_ws_url(const net::IpAddress& robot_ip, std::string_view path);

}  // namespace velkor::relay
