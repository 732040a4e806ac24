/*
 * Builds the events the program sends. Errors carry action Raise, status and address events carry
 * action Set, and proxy status events carry the fixed version 1; each content converts to Event
 * implicitly.
 */
#include "events/event.hpp"

namespace velkor::events {

Event Event::error(std::string error_code, std::string error_message) {
  return ErrorContent{EventAction::Raise, {std::move(error_code), std::move(error_message)}};
}

Event Event::status(bool active) {
  return StatusContent{EventAction::Set, {active}};
}

Event Event::ip(std::optional<net::IpAddress> robot_ip) {
  return IpContent{EventAction::Set, {std::move(robot_ip)}};
}

Event Event::proxy_status(bool active, std::optional<net::IpAddress> robot_ip) {
  return ProxyStatusEvent{1, active, std::move(robot_ip)};
}

}  // namespace velkor::events
