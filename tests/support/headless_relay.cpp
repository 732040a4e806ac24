/*
 * Starts the relay's real server in the background, with a recorder where a window would be, and
 * hands back its port, shared state and recorder once the server has reported.
 * start_headless_relay exports the robot port, parses the robot address, picks a port, builds the
 * proxy state and server status, and spawns run_server detached. It then blocks until a
 * "server/status" notice is recorded. The first such notice must equal a running status for that
 * port; otherwise its payload becomes the error.
 */
#include "headless_relay.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "net/ip_address.hpp"
#include "runtime/task_runtime.hpp"
#include "server/run_server.hpp"

namespace velkor::testing {

namespace {

bool is_server_status(const EmittedEvent& event) {
  return event.name == "server/status";
}

// The payload a successful bind is expected to emit, serialized with
// relay::serialize_server_status so it can be compared as text with what was recorded.
std::string running_status(std::uint16_t port) {
  relay::ServerStatus running{port, true, std::nullopt};
  return relay::serialize_server_status(running);
}

}  // namespace

relay::RelayServices headless_services(std::shared_ptr<RecordingNotices> window) {
  auto& tasks = runtime::TaskRuntime::global();
  return {.notices = std::move(window),
          .tasks = {.shards = tasks.shards(), .spawn = &runtime::spawn_on}};
}

std::expected<HeadlessRelay, std::string> start_headless_relay(HeadlessRelaySettings settings) {
  // setenv with overwrite acts on the whole process and runs before the server is spawned; without
  // robot_port any earlier value is left as it was.
  if (settings.robot_port)
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(*settings.robot_port).c_str(), 1);
  std::optional<net::IpAddress> robot_ip;
  if (settings.robot_ip) {
    robot_ip = net::parse_ip(*settings.robot_ip);
    if (!robot_ip) return std::unexpected("not an IP address: " + *settings.robot_ip);
  }

  HeadlessRelay relay{.port = settings.port.value_or(free_loopback_port()),
                      .proxy_state = relay::make_proxy_state(robot_ip, settings.active),
                      .server_status = nullptr,
                      .window = std::make_shared<RecordingNotices>()};
  // Made after the initializer because it needs the port chosen there.
  relay.server_status = relay::make_server_status(relay.port);
  runtime::spawn_detached(
      server::run_server(relay.proxy_state, relay.server_status, headless_services(relay.window)));

  auto reported = [](const std::vector<EmittedEvent>& emitted) {
    return std::any_of(emitted.begin(), emitted.end(), is_server_status);
  };
  if (!relay.window->wait_until(reported)) return std::unexpected("no \"server/status\" in time");
  // front() has an element, because wait_until returned true only once some "server/status" notice
  // was recorded.
  auto first = relay.window->named_since(0, "server/status").front();
  if (first.payload != running_status(relay.port)) return std::unexpected(first.payload);
  return relay;
}

std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

}  // namespace velkor::testing
