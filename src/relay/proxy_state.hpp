#pragma once

#include <memory>
#include <optional>

#include "events/event.hpp"
#include "net/ip_address.hpp"
#include "sync/broadcast.hpp"
#include "sync/guarded.hpp"

namespace velkor::relay {

// The empty signal that closes every open relay WebSocket.
struct ShutdownSignal {};

// The relay state shared by the shell, the server, the routes and every status WebSocket.
// Changed only by set_proxy_status and set_robot_ip; every holder keeps the lock for one
// short step and never waits while holding it.
struct ProxyState {
  sync::BroadcastSender<ShutdownSignal> shutdown_tx;
  sync::BroadcastSender<events::Event> events_tx;
  std::optional<net::IpAddress> robot_ip;
  bool active = false;
};

using SharedProxyState = std::shared_ptr<sync::Guarded<ProxyState>>;

// The relay state as the program creates it: two new channels of CHANNEL_CAPACITY whose
// first receivers are dropped at once (so a send finds no receiver until someone
// subscribes), the robot's address and the switch as given.
SharedProxyState make_proxy_state(std::optional<net::IpAddress> robot_ip = std::nullopt,
                                  bool active = false);

}  // namespace velkor::relay
