#include "relay_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "headless_relay.hpp"
#include "robot_standin.hpp"

namespace velkor::fuzz {

namespace {

testing::RobotStandin& robot() {
  static testing::RobotStandin standin;
  return standin;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server closed early: a valid answer to bad input
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

RelayHarness& RelayHarness::instance() {
  static RelayHarness* harness = new RelayHarness();  // lives until the process ends
  return *harness;
}

RelayHarness::RelayHarness() {
  auto relay = testing::start_headless_relay(
      {.robot_ip = "127.0.0.1", .active = true, .robot_port = robot().port()});
  if (!relay) {
    std::fprintf(stderr, "the relay does not serve: %s\n", relay.error().c_str());
    std::abort();
  }
  // Receivers that nobody reads: sends succeed, and lagging costs nothing.
  static auto kept_events_rx = relay->proxy_state->lock()->events_tx.subscribe();
  static auto kept_shutdown_rx = relay->proxy_state->lock()->shutdown_tx.subscribe();
  port_ = relay->port;
}

unsigned short RelayHarness::robot_port() const {
  return robot().port();
}

std::vector<std::string> RelayHarness::robot_requests() const {
  return robot().requests();
}

std::string RelayHarness::exchange(std::string_view bytes, std::chrono::milliseconds deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  std::string received;
  // A failed connect gives an empty reply, the same as a server that sends nothing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return received;
  }
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);

  auto end = std::chrono::steady_clock::now() + deadline;
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    // Each poll waits only for the time left, so the whole read stays within the deadline; a
    // timeout or poll error ends it.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    auto size = ::recv(fd, chunk, sizeof chunk, 0);
    if (size <= 0) break;
    received.append(chunk, static_cast<std::size_t>(size));
  }
  ::close(fd);
  return received;
}

}  // namespace velkor::fuzz
