#pragma once

#include <optional>

#include "net/ip_address.hpp"
#include "relay/proxy_state.hpp"
#include "relay/window_notices.hpp"

namespace velkor::relay {

// The two ways the relay state changes. The caller holds the ProxyState lock for the whole
// call, so that all notifications of one change go out before the next change begins.
void set_proxy_status(ProxyState& locked_state, bool status, WindowNotices& notices);
void set_robot_ip(ProxyState& locked_state, std::optional<net::IpAddress> ip,
                  WindowNotices& notices);

}  // namespace velkor::relay
