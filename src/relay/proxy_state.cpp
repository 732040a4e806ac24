/*
 * Builds the shared relay record with fresh event and shutdown channels and the given address and
 * switch, wrapped in a Guarded behind a shared_ptr.
 */
#include "relay/proxy_state.hpp"

namespace velkor::relay {

SharedProxyState make_proxy_state(std::optional<net::IpAddress> robot_ip, bool active) {
  auto [events_tx, first_events_rx] = sync::make_broadcast<events::Event>(sync::CHANNEL_CAPACITY);
  auto [shutdown_tx, first_shutdown_rx] =
      sync::make_broadcast<ShutdownSignal>(sync::CHANNEL_CAPACITY);
  { auto dropped = std::move(first_events_rx); }
  { auto dropped = std::move(first_shutdown_rx); }
  return std::make_shared<sync::Guarded<ProxyState>>(
      ProxyState{std::move(shutdown_tx), std::move(events_tx), robot_ip, active});
}

}  // namespace velkor::relay
