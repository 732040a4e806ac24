/*
 * Serializes the server status record as JSON text by hand, for example
 * {"port":8080,"is_running":false,"error_reason":"port_already_in_use"}.
 */
#include "server/server_status.hpp"

namespace velkor::server {

std::string serialize_error_reason(const std::optional<ServerErrorReason>& reason) {
  if (!reason) return "null";
  switch (*reason) {
    case ServerErrorReason::PortAlreadyInUse:
      return "\"port_already_in_use\"";
  }
  // This is reached for a value outside the listed enumerators, which is serialized as null, the
  // same as no reason.
  return "null";
}

std::string serialize_server_status(const ServerStatus& status) {
  return "{\"port\":" + std::to_string(status.port) +
         ",\"is_running\":" + (status.is_running ? "true" : "false") +
         ",\"error_reason\":" + serialize_error_reason(status.error_reason) + "}";
}

}  // namespace velkor::server
