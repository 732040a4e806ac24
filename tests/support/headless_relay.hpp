#pragma once

// The real local server without a window: run_server on the process's task runtime, with
// a recorder in place of the window. For tests, benchmarks, the conformance host and the
// fuzzers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "recording_notices.hpp"
#include "relay/proxy_state.hpp"
#include "relay/relay_services.hpp"
#include "relay/server_status.hpp"

namespace velkor::testing {

// The state a headless relay starts with.
struct HeadlessRelaySettings {
  std::optional<std::string> robot_ip = std::nullopt;      // the robot's address as text
  bool active = false;                                     // the relay switched on
  std::optional<std::uint16_t> robot_port = std::nullopt;  // exported as ROBOT_PORT_LOCALHOST
  std::optional<std::uint16_t> port = std::nullopt;        // the relay's own; none: a free one
};

// A relay that serves until the process ends: its port, its records and its window.
struct HeadlessRelay {
  std::uint16_t port = 0;
  relay::SharedProxyState proxy_state;
  relay::SharedServerStatus server_status;
  std::shared_ptr<RecordingNotices> window;
};

// What a relay without a window runs with: `window` records its notices, and its tasks run
// on the process's task runtime.
relay::RelayServices headless_services(std::shared_ptr<RecordingNotices> window);

// Starts run_server with `settings` and waits until it reports its bind. The relay, or
// why it does not serve: the "server/status" payload of a failed bind, or that no report
// came in time.
std::expected<HeadlessRelay, std::string> start_headless_relay(HeadlessRelaySettings settings = {});

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_loopback_port();

}  // namespace velkor::testing
