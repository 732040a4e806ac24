#pragma once

// The real local server on a free loopback port, with a robot stand-in behind it, for the
// integration tests. One server runs for the whole test program, without a window; each
// test sets the relay state it needs.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "headless_relay.hpp"
#include "raw_client.hpp"
#include "recording_notices.hpp"
#include "relay/proxy_state.hpp"
#include "relay/server_status.hpp"
#include "robot_standin.hpp"
#include "sync/broadcast.hpp"

namespace velkor::events {
// Events appear in failures as their one-line debug text.
void PrintTo(const Event& event, std::ostream* out);
}  // namespace velkor::events

namespace velkor::testing {

// Runs a shell command of the test machine and gives its standard output.
std::string run_command(const std::string& command);

struct RelayProcess {
  RobotStandin robot;
  relay::SharedProxyState proxy_state;
  relay::SharedServerStatus server_status;
  std::shared_ptr<RecordingNotices> window;
  std::unique_ptr<sync::BroadcastReceiver<events::Event>> events_rx;
  std::uint16_t port = 0;

  static RelayProcess& instance();

  void set_relay(bool active, std::optional<std::string> robot_ip);
  // Every event sent to the status WebSockets since the last call.
  std::vector<events::Event> take_events();

 private:
  RelayProcess();
};

// The robot client's two ways to the robot: tests that forward run over both, so that
// they cannot drift apart.
enum class ClientPath { direct, libcurl };

// Sends the robot client's requests the given way from now on.
void use_client_path(ClientPath path);

// "direct" or "libcurl", for the names of parameterized tests.
std::string client_path_name(const ::testing::TestParamInfo<ClientPath>& info);

// A fixture for the tests that run over both client paths: the parameter's path during
// the test, the default (direct) after it.
class OverBothClients : public ::testing::TestWithParam<ClientPath> {
 protected:
  void SetUp() override { use_client_path(GetParam()); }
  void TearDown() override { use_client_path(ClientPath::direct); }
};

// "GET {target} HTTP/1.1" with Host and the extra header lines, closing after the reply.
std::string simple_request(const std::string& method, const std::string& target,
                           const std::string& extra_lines = "");

}  // namespace velkor::testing
