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

// "{scheme}://{host}:{port}{target}", built from its parts: the target (the client's path
// as received, with or without a query) follows the authority after a "/", which is put in
// front when the target does not start with one, so that the robot's host and port are
// always the ones the URL names.
std::string robot_url(std::string_view scheme, const net::IpAddress& robot_ip, std::uint16_t port,
                      std::string_view target);

// "http://{host}:{port}{path}" and "ws://{host}:{port}{path}" with the port of
// pick_robot_port; the path as received.
std::string robot_http_url(const net::IpAddress& robot_ip, std::string_view path);
std::string robot_ws_url(const net::IpAddress& robot_ip, std::string_view path);

}  // namespace velkor::relay
