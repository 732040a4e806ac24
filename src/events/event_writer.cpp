/*
 * Renders events and payloads as JSON through JsonObject, mirroring what the event reader accepts.
 * The "error", "status" and "ip" events become a "type", an "action" and a nested "payload"
 * object, and a proxy status becomes one flat object of "type", "version", "status" and "ip". The
 * payload objects are built by payload_json and shared by both the event path and the to_json
 * functions.
 */
#include "events/event_writer.hpp"

#include "events/json_object.hpp"

namespace velkor::events {
namespace {

std::string_view action_name(EventAction action) {
  // Any action other than Set is written as "raise".
  return action == EventAction::Set ? "set" : "raise";
}

std::string payload_json(const ErrorMessage& message) {
  return JsonObject()
      .string("error_code", message.error_code)
      .string("error_message", message.error_message)
      .null("payload")
      .text();
}

std::string payload_json(const StatusEvent& status) {
  return JsonObject().boolean("status", status.status).text();
}

std::string payload_json(const IpEvent& ip) {
  return JsonObject().ip_or_null("ip", ip.ip).text();
}

template <class P>
std::string content_json(std::string_view tag, const EventContent<P>& content) {
  return JsonObject()
      .string("type", tag)
      .string("action", action_name(content.action))
      .json("payload", payload_json(content.payload))
      .text();
}

std::string proxy_status_json(const ProxyStatusEvent& event) {
  return JsonObject()
      .string("type", "proxy_status")
      .number("version", event.version)
      .boolean("status", event.status)
      .ip_or_null("ip", event.ip)
      .text();
}

}  // namespace

std::expected<std::string, std::string> serialize_event(const Event& event) {
  // The content types are tried in turn, and each tag written here is the one read_variant
  // dispatches on.
  if (auto* error = event.get_if<ErrorContent>()) return content_json("error", *error);
  if (auto* status = event.get_if<StatusContent>()) return content_json("status", *status);
  if (auto* ip = event.get_if<IpContent>()) return content_json("ip", *ip);
  if (auto* proxy = event.get_if<ProxyStatusEvent>()) return proxy_status_json(*proxy);
  return std::string();
}

std::string to_json(const ErrorMessage& message) {
  return payload_json(message);
}

std::string to_json(const StatusEvent& status) {
  return payload_json(status);
}

std::string to_json(const IpEvent& ip) {
  return payload_json(ip);
}

}  // namespace velkor::events
