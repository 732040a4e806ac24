/*
 * Applies the two relay state changes and announces each one. set_proxy_status tells status
 * WebSockets through events_tx and the window through notices. set_robot_ip tells only the window.
 * Both then send a shutdown signal so that open relay WebSockets close.
 */
#include "relay/state_changes.hpp"

#include <cstdio>

#include "events/event_writer.hpp"
#include "events/send_event.hpp"

namespace velkor::relay {

namespace {

void send_shutdown_signal(ProxyState& state, const char* line_without_error) {
  // The send fails when the channel has no receiver, so that case is written to standard error;
  // the change already made stays in place.
  if (!state.shutdown_tx.send(ShutdownSignal{}))
    std::fprintf(stderr, "%s%s\n", line_without_error, sync::SendError::text);
}

}  // namespace

void set_proxy_status(ProxyState& locked_state, bool status, WindowNotices& notices) {
  // The field is set before anything is sent.
  locked_state.active = status;
  events::send_event_to_ws(locked_state.events_tx, events::Event::status(status));
  notices.emit("proxy/status", events::to_json(events::StatusEvent{status}));
  send_shutdown_signal(locked_state,
                       "Error while requesting to shutdown websockets. Probably no client is "
                       "connected to a robot. Error: ");
}

void set_robot_ip(ProxyState& locked_state, std::optional<net::IpAddress> ip,
                  WindowNotices& notices) {
  // A change of address closes open relay WebSockets too, not only a change of the switch.
  locked_state.robot_ip = ip;
  notices.emit("proxy/ip", events::to_json(events::IpEvent{ip}));
  send_shutdown_signal(locked_state,
                       "Error while requesting to shutdown websockets. Probably no client is "
                       "connected. Error: ");
}

}  // namespace velkor::relay
