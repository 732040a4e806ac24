#include "events/event_writer.hpp"

#include "events/string_escape.hpp"

namespace velkor::events {
namespace {

std::string_view action_json(EventAction action) {
  return action == EventAction::Set ? R"("set")" : R"("raise")";
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void append_ip(std::string& out, const std::optional<net::IpAddress>& ip) {
  if (!ip) {
    out += "null";
    return;
  }
  // Address texts hold only digits, letters, dots and colons: nothing to escape.
  out += '"';
  out += net::to_string(*ip);
  out += '"';
}

void append_payload(std::string& out, const ErrorMessage& message) {
  out += R"({"error_code":)";
  append_json_string(out, message.error_code);
  out += R"(,"error_message":)";
  append_json_string(out, message.error_message);
  out += R"(,"payload":null})";
}

void append_payload(std::string& out, const StatusEvent& status) {
  out += R"({"status":)";
  append_bool(out, status.status);
  out += '}';
}

void append_payload(std::string& out, const IpEvent& ip) {
  out += R"({"ip":)";
  append_ip(out, ip.ip);
  out += '}';
}

template <class P>
void append_content(std::string& out, std::string_view tag, const EventContent<P>& content) {
  out += R"({"type":")";
  out += tag;
  out += R"(","action":)";
  out += action_json(content.action);
  out += R"(,"payload":)";
  append_payload(out, content.payload);
  out += '}';
}

void append_proxy_status(std::string& out, const ProxyStatusEvent& event) {
  out += R"({"type":"proxy_status","version":)";
  out += std::to_string(event.version);
  out += R"(,"status":)";
  append_bool(out, event.status);
  out += R"(,"ip":)";
  append_ip(out, event.ip);
  out += '}';
}

}  // namespace

std::expected<std::string, std::string> serialize_event(const Event& event) {
  std::string out;
  if (auto* error = event.get_if<ErrorContent>()) append_content(out, "error", *error);
  if (auto* status = event.get_if<StatusContent>()) append_content(out, "status", *status);
  if (auto* ip = event.get_if<IpContent>()) append_content(out, "ip", *ip);
  if (auto* proxy = event.get_if<ProxyStatusEvent>()) append_proxy_status(out, *proxy);
  return out;
}

std::string to_json(const ErrorMessage& message) {
  std::string out;
  append_payload(out, message);
  return out;
}

std::string to_json(const StatusEvent& status) {
  std::string out;
  append_payload(out, status);
  return out;
}

std::string to_json(const IpEvent& ip) {
  std::string out;
  append_payload(out, ip);
  return out;
}

}  // namespace velkor::events
