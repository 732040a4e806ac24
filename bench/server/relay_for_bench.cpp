// The relay alone, for load generators: the real server on 127.0.0.1:PORT with the relay
// enabled towards a robot at 127.0.0.1 (ROBOT_PORT_LOCALHOST names its port), without a
// window. Ends by itself after SECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "headless_relay.hpp"
#include "net/descriptor_limit.hpp"
#include "runtime/task_runtime.hpp"

int main(int argc, char** argv) {
  using namespace velkor;
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay_for_bench PORT SECONDS\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  auto seconds = std::stoi(argv[2]);
  (void)net::raise_descriptor_limit();  // as the program does at start

  auto relay =
      testing::start_headless_relay({.robot_ip = "127.0.0.1", .active = true, .port = port});
  if (!relay) {
    std::fprintf(stderr, "relay_for_bench: the relay does not serve: %s\n", relay.error().c_str());
    return 1;
  }
  std::printf("shards %zu\n", runtime::TaskRuntime::global().shard_count());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::_Exit(0);
}
