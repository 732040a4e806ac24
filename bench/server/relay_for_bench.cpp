// The relay alone, for load generators: the real server on 127.0.0.1:PORT with the relay
// enabled towards a robot at 127.0.0.1 (ROBOT_PORT_LOCALHOST names its port). Window
// events go to the headless test shell. Ends by itself after SECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "events_gui.hpp"
#include "net/descriptor_limit.hpp"
#include "net/ip_address.hpp"
#include "server/run_server.hpp"
#include "shell/app.hpp"
#include "shell/task_runtime.hpp"
#include "test_shell.hpp"

int main(int argc, char** argv) {
  using namespace velkor;
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay_for_bench PORT SECONDS\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  auto seconds = std::stoi(argv[2]);
  (void)net::raise_descriptor_limit();  // as the program does at start

  std::thread([] {
    auto app = shell::Builder()
                   .setup([](shell::App& app) -> std::expected<void, std::string> {
                     store_app_handle(app.handle());
                     return {};
                   })
                   .build(context::create_app_context());
    if (app) app->run([](const shell::AppHandle&, shell::RunEvent&) {});
  }).detach();
  if (!testing::TestShell::instance().wait_until_started()) return 1;

  auto [shutdown_tx, shutdown_rx] = sync::make_broadcast<ShutdownSignal>();
  auto [events_tx, events_rx] = sync::make_broadcast<events::Event>();
  auto proxy_state = std::make_shared<sync::Guarded<ProxyState>>(
      ProxyState{std::move(shutdown_tx), std::move(events_tx), net::parse_ip("127.0.0.1"), true});
  auto server_status = std::make_shared<sync::Guarded<server::ServerStatus>>(
      server::ServerStatus{port, false, std::nullopt});
  shell::spawn_detached(server::run_server(proxy_state, server_status));
  std::printf("workers %zu\n", shell::TaskRuntime::global().worker_count());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::_Exit(0);
}
