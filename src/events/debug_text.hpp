#pragma once

#include <string>

#include "events/event.hpp"

namespace velkor::events {

// One-line texts for diagnostic lines, such as
// Status(EventContent { action: Set, payload: StatusEvent { status: true } }).
std::string debug_text(const Event& event);
std::string debug_text(EventAction action);
std::string debug_text(const ErrorMessage& message);
std::string debug_text(const StatusEvent& status);
std::string debug_text(const IpEvent& ip);
std::string debug_text(const ProxyStatusEvent& event);

template <class P>
std::string debug_text(const EventContent<P>& content) {
  return "EventContent { action: " + debug_text(content.action) +
         ", payload: " + debug_text(content.payload) + " }";
}

}  // namespace velkor::events
