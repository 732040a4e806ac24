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

#include "headless_relay.hpp"
#include "ws_standin.hpp"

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

  velkor::testing::WsStandin robot;
  auto relay = velkor::testing::start_headless_relay(
      {.robot_ip = "127.0.0.1", .active = true, .robot_port = robot.port()});
  if (!relay) {
    std::fprintf(stderr, "relay_host: the relay does not serve: %s\n", relay.error().c_str());
    return 1;
  }
  std::cout << "relay " << relay->port << std::endl;

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command != "counts") continue;
    std::cout << "counts " << robot.requests_count() << ' ' << robot.closed_by_frame() << ' '
              << robot.ended_without_frame() << ' ' << robot.pongs() << std::endl;
  }
  std::_Exit(0);
}
