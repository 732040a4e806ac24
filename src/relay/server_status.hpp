#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/guarded.hpp"

namespace velkor::relay {

enum class ServerErrorReason { PortAlreadyInUse };

// The local server's state as the window sees it.
struct ServerStatus {
  std::uint16_t port = 0;
  bool is_running = false;
  std::optional<ServerErrorReason> error_reason;
};

using SharedServerStatus = std::shared_ptr<sync::Guarded<ServerStatus>>;

// The record before the first bind: `port`, not running, no error reason.
SharedServerStatus make_server_status(std::uint16_t port);

// "port_already_in_use", or none.
std::optional<std::string_view> error_reason_name(const std::optional<ServerErrorReason>& reason);

// {"port":14115,"is_running":true,"error_reason":null}
std::string serialize_server_status(const ServerStatus& status);

}  // namespace velkor::relay
