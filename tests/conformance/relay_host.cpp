// The real local server with the relay enabled towards a robot at 127.0.0.1 whose
// WebSocket service is the stand-in's echo, for the WebSocket scripts of this folder.
// Prints "relay PORT", then answers each line "counts" on standard input with
//   "counts REQUESTS CLOSED_BY_FRAME ENDED_WITHOUT_FRAME PONGS"
// (the stand-in's handshakes so far and how its accepted sockets ended), and exits when
// standard input ends or after SECONDS, whichever comes first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "context/app_context.hpp"
#include "events_gui.hpp"
#include "net/ip_address.hpp"
#include "server/run_server.hpp"
#include "shell/app.hpp"
#include "shell/task_runtime.hpp"
#include "test_shell.hpp"
#include "ws_standin.hpp"

namespace {

using namespace velkor;

std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

void start_window_shell() {
  std::thread([] {
    auto app = shell::Builder()
                   .setup([](shell::App& app) -> std::expected<void, std::string> {
                     store_app_handle(app.handle());
                     return {};
                   })
                   .build(context::create_app_context());
    if (app) app->run([](const shell::AppHandle&, shell::RunEvent&) {});
  }).detach();
}

// Waits until the server accepts connections on `port`, for at most ten seconds.
bool wait_until_listening(std::uint16_t port) {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay_host SECONDS\n");
    return 2;
  }
  int seconds = std::atoi(argv[1]);
  // Bounded life: the host ends by itself even when its caller forgets it.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "relay_host: lifetime of %d s over\n", seconds);
    std::_Exit(3);
  }).detach();

  testing::WsStandin robot;
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
  start_window_shell();
  if (!testing::TestShell::instance().wait_until_started()) return 1;

  auto [shutdown_tx, shutdown_rx] = sync::make_broadcast<ShutdownSignal>();
  auto [events_tx, events_rx] = sync::make_broadcast<events::Event>();
  auto proxy_state = std::make_shared<sync::Guarded<ProxyState>>(
      ProxyState{std::move(shutdown_tx), std::move(events_tx), net::parse_ip("127.0.0.1"), true});
  auto port = free_loopback_port();
  auto server_status = std::make_shared<sync::Guarded<server::ServerStatus>>(
      server::ServerStatus{port, false, std::nullopt});
  shell::spawn_detached(server::run_server(proxy_state, server_status));
  if (!wait_until_listening(port)) return 1;
  std::cout << "relay " << port << std::endl;

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command != "counts") continue;
    std::cout << "counts " << robot.requests_count() << ' ' << robot.closed_by_frame() << ' '
              << robot.ended_without_frame() << ' ' << robot.pongs() << std::endl;
  }
  std::_Exit(0);
}
