#include "server_fixture.hpp"

#include <cstdio>
#include <cstdlib>

#include "events/debug_text.hpp"
#include "http/robot_client.hpp"
#include "net/ip_address.hpp"

namespace velkor::events {
// Declared in the events namespace so googletest finds it through argument-dependent lookup when
// it prints an Event.
void PrintTo(const Event& event, std::ostream* out) {
  *out << debug_text(event);
}
}  // namespace velkor::events

namespace velkor::testing {

// Reads the pipe in 4096-byte chunks until end of file. If popen fails, the result is empty, and
// the command's exit status is never looked at.
std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  std::size_t size;
  while ((size = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, size);
  ::pclose(pipe);
  return output;
}

RelayProcess& RelayProcess::instance() {
  // A function-local static, so the relay starts once, on the first call, and is never destroyed.
  static RelayProcess* process = new RelayProcess();  // lives until the process ends
  return *process;
}

RelayProcess::RelayProcess() {
  // The robot member is already constructed when the body runs, so its port is known before the
  // relay starts.
  auto started = start_headless_relay({.robot_port = robot.port()});
  if (!started) {
    std::fprintf(stderr, "the relay does not serve: %s\n", started.error().c_str());
    std::abort();
  }
  proxy_state = started->proxy_state;
  server_status = started->server_status;
  window = started->window;
  port = started->port;
  // The subscription is made here, so take_events only sees events broadcast after the relay
  // process was set up.
  events_rx = std::make_unique<sync::BroadcastReceiver<events::Event>>(
      proxy_state->lock()->events_tx.subscribe());
}

void RelayProcess::set_relay(bool active, std::optional<std::string> robot_ip) {
  // The lock is held for both assignments, so the relay never sees the new flag paired with the
  // old address.
  auto state = proxy_state->lock();
  state->active = active;
  // A string that does not parse as an IP leaves the relay with no address, just like passing
  // nullopt.
  state->robot_ip = robot_ip ? net::parse_ip(*robot_ip) : std::nullopt;
}

std::vector<events::Event> RelayProcess::take_events() {
  std::vector<events::Event> taken;
  while (auto event = events_rx->try_recv()) taken.push_back(std::move(*event));
  return taken;
}

void use_client_path(ClientPath path) {
  // Any path other than direct turns the direct client off, which selects libcurl.
  http::set_direct_client_enabled(path == ClientPath::direct);
}

std::string client_path_name(const ::testing::TestParamInfo<ClientPath>& info) {
  return info.param == ClientPath::direct ? "direct" : "libcurl";
}

std::string simple_request(const std::string& method, const std::string& target,
                           const std::string& extra_lines) {
  // For example, ("GET", "/a", "X: 1\r\n") gives "GET /a HTTP/1.1\r\nHost: relay.test\r\nX:
  // 1\r\nConnection: close\r\n\r\n".
  return method + " " + target + " HTTP/1.1\r\nHost: relay.test\r\n" + extra_lines +
         "Connection: close\r\n\r\n";
}

}  // namespace velkor::testing
