#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "context/app_context.hpp"
#include "events_gui.hpp"
#include "net/ip_address.hpp"
#include "server/run_server.hpp"
#include "shell/app.hpp"
#include "shell/task_runtime.hpp"
#include "test_shell.hpp"

namespace velkor::testing {

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

void start_window_shell() {
  static bool started = [] {
    std::thread([] {
      auto app = shell::Builder()
                     .setup([](shell::App& app) -> std::expected<void, std::string> {
                       store_app_handle(app.handle());
                       return {};
                     })
                     .build(context::create_app_context());
      if (app) app->run([](const shell::AppHandle&, shell::RunEvent&) {});
    }).detach();
    return TestShell::instance().wait_until_started();
  }();
  ASSERT_TRUE(started);
}

bool wait_for_server_status(const std::string& payload) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : TestShell::instance().emitted())
      if (event.name == "server/status" && event.payload == payload) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

RelayProcess& RelayProcess::instance() {
  static RelayProcess* process = new RelayProcess();  // lives until the process ends
  return *process;
}

RelayProcess::RelayProcess() {
  start_window_shell();
  auto [shutdown_tx, shutdown_rx] = sync::make_broadcast<ShutdownSignal>();
  auto [events_tx, first_events_rx] = sync::make_broadcast<events::Event>();
  events_rx = std::make_unique<sync::BroadcastReceiver<events::Event>>(std::move(first_events_rx));
  proxy_state = std::make_shared<sync::Guarded<ProxyState>>(
      ProxyState{std::move(shutdown_tx), std::move(events_tx), std::nullopt, false});
  port = free_loopback_port();
  server_status = std::make_shared<sync::Guarded<server::ServerStatus>>(
      server::ServerStatus{port, false, std::nullopt});
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
  shell::spawn_detached(server::run_server(proxy_state, server_status));
  EXPECT_TRUE(wait_for_server_status("{\"port\":" + std::to_string(port) +
                                     ",\"is_running\":true,\"error_reason\":null}"));
}

void RelayProcess::set_relay(bool active, std::optional<std::string> robot_ip) {
  auto state = proxy_state->lock();
  state->active = active;
  state->robot_ip = robot_ip ? net::parse_ip(*robot_ip) : std::nullopt;
}

std::vector<events::Event> RelayProcess::take_events() {
  std::vector<events::Event> taken;
  while (auto event = events_rx->try_recv()) taken.push_back(std::move(*event));
  return taken;
}

std::string simple_request(const std::string& method, const std::string& target,
                           const std::string& extra_lines) {
  return method + " " + target + " HTTP/1.1\r\nHost: relay.test\r\n" + extra_lines +
         "Connection: close\r\n\r\n";
}

}  // namespace velkor::testing
