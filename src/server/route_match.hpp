#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace velkor::server {

// Which of the four routes takes a request, in the order they are tried.
enum class RouteKind { Status, ProxyPrefix, Relay, Forward };

// The request target in origin form, the only form that may be put after the robot's
// address: a target that starts with "/" as it is; the path and query of an absolute form
// ("http://host/p?q" gives "/p?q", "http://host" gives "/"; its authority is never used);
// "*" for OPTIONS, which the preflight answers without the robot. Nothing for every other
// target ("*" for another method, an authority form, anything that starts with another
// character): text such as "@host:port/x" after the robot's address would name another host.
std::optional<std::string> origin_form_target(std::string_view method, std::string_view target);

// Exactly /proxy/status, or /proxy/status/ (one trailing slash).
bool is_status_path(std::string_view path);

// First segment exactly "proxy", whatever follows.
bool is_proxy_prefix_path(std::string_view path);

// GET with Connection listing "upgrade", Upgrade "websocket", version 13 and a key.
bool is_websocket_upgrade(std::string_view method, const http::Headers& headers);

RouteKind pick_route(std::string_view method, std::string_view path, const http::Headers& headers);

}  // namespace velkor::server
