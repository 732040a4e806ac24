/*
 * Builds one-line diagnostic texts for events in a struct-like notation. debug_text(Event) wraps
 * each variant's content in that variant's name. The header's EventContent template adds the
 * action and payload, and strings go through append_debug_string. Optional addresses print as
 * Some(...) or None.
 */
#include "events/debug_text.hpp"

#include "events/string_escape.hpp"

namespace velkor::events {
namespace {

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

std::string optional_ip_text(const std::optional<net::IpAddress>& ip) {
  return ip ? "Some(" + net::to_string(*ip) + ")" : "None";
}

}  // namespace

std::string debug_text(EventAction action) {
  return action == EventAction::Set ? "Set" : "Raise";
}

std::string debug_text(const ErrorMessage& message) {
  std::string out = "ErrorMessage { error_code: ";
  append_debug_string(out, message.error_code);
  out += ", error_message: ";
  append_debug_string(out, message.error_message);
  // The payload is always rendered as "()", since ErrorMessage holds no payload field.
  out += ", payload: () }";
  return out;
}

std::string debug_text(const StatusEvent& status) {
  return "StatusEvent { status: " + bool_text(status.status) + " }";
}

std::string debug_text(const IpEvent& ip) {
  return "IpEvent { ip: " + optional_ip_text(ip.ip) + " }";
}

std::string debug_text(const ProxyStatusEvent& event) {
  return "ProxyStatusEvent { version: " + std::to_string(event.version) +
         ", status: " + bool_text(event.status) + ", ip: " + optional_ip_text(event.ip) + " }";
}

std::string debug_text(const Event& event) {
  switch (event.kind()) {
    case Event::Kind::Error:
      // get_if cannot return null here, because kind() is the variant index and Kind lists the
      // four alternatives in Variant's order.
      return "Error(" + debug_text(*event.get_if<ErrorContent>()) + ")";
    case Event::Kind::Status:
      return "Status(" + debug_text(*event.get_if<StatusContent>()) + ")";
    case Event::Kind::Ip:
      return "Ip(" + debug_text(*event.get_if<IpContent>()) + ")";
    case Event::Kind::ProxyStatus:
      return "ProxyStatus(" + debug_text(*event.get_if<ProxyStatusEvent>()) + ")";
  }
  // Only reached when kind() is outside the four enumerators; the text is then empty.
  return {};
}

}  // namespace velkor::events
