#pragma once

// The real local server on a free loopback port, with a robot stand-in behind it, for the
// integration tests. One server runs for the whole test program; each test sets the relay
// state it needs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "proxy_state.hpp"
#include "raw_client.hpp"
#include "robot_standin.hpp"
#include "server/server_status.hpp"
#include "sync/broadcast.hpp"

namespace velkor::testing {

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_loopback_port();

// Starts the test shell's loop with the application handle stored, once per process, so
// that window events are recorded.
void start_window_shell();

// Waits until the window has received "server/status" with `payload`.
bool wait_for_server_status(const std::string& payload);

struct RelayProcess {
  RobotStandin robot;
  SharedProxyState proxy_state;
  server::SharedServerStatus server_status;
  std::unique_ptr<sync::BroadcastReceiver<events::Event>> events_rx;
  std::uint16_t port = 0;

  static RelayProcess& instance();

  void set_relay(bool active, std::optional<std::string> robot_ip);
  // Every event sent to the status WebSockets since the last call.
  std::vector<events::Event> take_events();

 private:
  RelayProcess();
};

// "GET {target} HTTP/1.1" with Host and the extra header lines, closing after the reply.
std::string simple_request(const std::string& method, const std::string& target,
                           const std::string& extra_lines = "");

}  // namespace velkor::testing
