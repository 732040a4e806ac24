/*
 * Creates the local server's status record and writes it as the JSON object the window reads.
 */
#include "relay/server_status.hpp"

#include "events/json_object.hpp"

namespace velkor::relay {

std::optional<std::string_view> error_reason_name(const std::optional<ServerErrorReason>& reason) {
  if (!reason) return std::nullopt;
  switch (*reason) {
    case ServerErrorReason::PortAlreadyInUse:
      return "port_already_in_use";
  }
  // A value without a name serializes as a null error_reason, the same as no reason.
  return std::nullopt;
}

std::string serialize_server_status(const ServerStatus& status) {
  // Keys are written in the order port, is_running, error_reason; an absent reason becomes null.
  return events::JsonObject()
      .number("port", status.port)
      .boolean("is_running", status.is_running)
      .string_or_null("error_reason", error_reason_name(status.error_reason))
      .text();
}

SharedServerStatus make_server_status(std::uint16_t port) {
  // The record is shared in a Guarded so that every holder reads and changes the same one under
  // its lock.
  return std::make_shared<sync::Guarded<ServerStatus>>(ServerStatus{port, false, std::nullopt});
}

}  // namespace velkor::relay
