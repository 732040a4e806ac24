#include "relay/server_status.hpp"

namespace velkor::relay {

std::string serialize_error_reason(const std::optional<ServerErrorReason>& reason) {
  if (!reason) return "null";
  switch (*reason) {
    case ServerErrorReason::PortAlreadyInUse:
      return "\"port_already_in_use\"";
  }
  return "null";
}

std::string serialize_server_status(const ServerStatus& status) {
  return "{\"port\":" + std::to_string(status.port) +
         ",\"is_running\":" + (status.is_running ? "true" : "false") +
         ",\"error_reason\":" + serialize_error_reason(status.error_reason) + "}";
}

SharedServerStatus make_server_status(std::uint16_t port) {
  return std::make_shared<sync::Guarded<ServerStatus>>(ServerStatus{port, false, std::nullopt});
}

}  // namespace velkor::relay
