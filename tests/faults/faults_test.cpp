// Faults of the robot and of clients, through the real local server: each gets its own
// reply or none, leaves no task, socket or thread behind once it is over, and leaves every
// other connection served.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "events/event.hpp"
#include "server_fixture.hpp"
#include "socket_harness.hpp"
#include "ws_standin.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using events::Event;

// What the process holds right now: open descriptors and threads.
struct Footprint {
  std::size_t fds = 0;
  std::size_t threads = 0;
};

Footprint footprint() {
  Footprint now;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++now.fds;
    ::closedir(dir);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) now.threads = std::stoul(line.substr(8));
  return now;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Waits until the process holds no more descriptors or threads than `before`.
::testing::AssertionResult settles_back_to(const Footprint& before) {
  if (eventually([&] {
        auto now = footprint();
        return now.fds <= before.fds && now.threads <= before.threads;
      }))
    return ::testing::AssertionSuccess();
  auto now = footprint();
  return ::testing::AssertionFailure() << "fds " << before.fds << " -> " << now.fds << ", threads "
                                       << before.threads << " -> " << now.threads;
}

std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: relay.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The robot's WebSocket service; relays to 127.0.0.1 reach it while a test points
// ROBOT_PORT_LOCALHOST at it.
WsStandin& ws_robot() {
  static WsStandin* robot = new WsStandin();
  return *robot;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    relay().set_relay(true, "127.0.0.1");
    use_robot_port(relay().robot.port());
    ws_robot().set_answer(WsAnswer::Accept);
    // One request first, so that the robot client's connections are open before the
    // footprint is taken.
    auto warm = exchange(port(), simple_request("GET", "/status/200"));
    ASSERT_TRUE(warm);
    relay().take_events();
  }
  void TearDown() override { use_robot_port(relay().robot.port()); }

  static RelayProcess& relay() { return RelayProcess::instance(); }
  static std::uint16_t port() { return relay().port; }
  static void use_robot_port(std::uint16_t robot_port) {
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot_port).c_str(), 1);
  }
  static std::size_t status_receivers() {
    return relay().proxy_state->lock()->events_tx.receiver_count();
  }
  static std::size_t relay_receivers() {
    return relay().proxy_state->lock()->shutdown_tx.receiver_count();
  }
  static void expect_served() {
    auto reply = exchange(port(), simple_request("GET", "/status/200"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
  }
};

// The robot fails in each of its ways on one keep-alive connection: each request gets its
// own error reply and event, and the connection goes on to serve the next request.
TEST_F(Faults, RobotFailuresAreAnsweredAndTheConnectionGoesOn) {
  auto refused_port = free_loopback_port();
  auto robot = "http://127.0.0.1:" + std::to_string(relay().robot.port());
  struct Case {
    const char* what;
    std::uint16_t robot_port;
    std::string path;
    std::string body;
    const char* code;
  };
  const Case cases[] = {
      {"refuses", refused_port, "/refused",
       "Please verify the robot is running. Verify its IP address by typing it directly in a "
       "browser. Error when trying to connect to the robot. : error sending request for url "
       "(http://127.0.0.1:" +
           std::to_string(refused_port) + "/refused)",
       "http-request-execute"},
      {"resets mid-body", relay().robot.port(), "/reset",
       "Please verify your internet connection and its stability. Connection error.  : error "
       "decoding response body for url (" +
           robot + "/reset)",
       "http-body-read"},
  };
  RawClient client(port());
  for (const auto& c : cases) {
    use_robot_port(c.robot_port);
    client.send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 503u) << c.what;
    EXPECT_EQ(reply->body, c.body) << c.what;
    EXPECT_EQ(relay().take_events(), std::vector<Event>{Event::error(c.code, c.body)}) << c.what;

    use_robot_port(relay().robot.port());
    client.send("GET /status/204 HTTP/1.1\r\nHost: h\r\n\r\n");
    auto next = client.read_reply();
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->status, 204u) << c.what;
  }
}

// A robot that never answers keeps each request waiting until its client gives up; then
// the request is dropped with everything it held, and nobody is told of it.
TEST_F(Faults, ClientsGivingUpOnASilentRobotLeaveNothingBehind) {
  auto before = footprint();
  for (int round = 0; round < 3; ++round) {
    auto reached = relay().robot.requests().size();
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 20; ++i) {
      waiting.push_back(std::make_unique<RawClient>(port(), 200ms));
      waiting.back()->send("GET /hang HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return relay().robot.requests().size() == reached + 20; }));
    EXPECT_FALSE(waiting.front()->read_reply());
    waiting.clear();  // every client gives up
    EXPECT_TRUE(settles_back_to(before)) << "round " << round;
  }
  EXPECT_TRUE(relay().take_events().empty());
  expect_served();
}

// The same over HTTP/2: a stream the client resets and a connection it leaves both drop
// their requests.
TEST_F(Faults, Http2ClientsGivingUpOnASilentRobotLeaveNothingBehind) {
  auto before = footprint();
  auto command = std::string("timeout 60 /usr/bin/python3 ") + VELKOR_FAULT_SCRIPTS +
                 "/h2_give_up.py " + std::to_string(port()) + " /hang";
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(settles_back_to(before)) << "round " << round;
  }
  EXPECT_TRUE(relay().take_events().empty());
  expect_served();
}

// Clients that vanish part-way: in a request head or body, after an upgrade request
// before its answer, and in the middle of a WebSocket message. Each ends only its own
// connection, quietly, with whatever its route had subscribed released.
TEST_F(Faults, ClientsVanishingPartWayEndOnlyTheirOwnConnection) {
  use_robot_port(ws_robot().port());
  TestClient bystander;
  ASSERT_TRUE(bystander.connect(port(), "/bystander"));
  bystander.send_text("open");  // its relay has reached the robot once this comes back
  ASSERT_EQ(bystander.read_text(), "open");
  auto status_before = status_receivers();
  auto relays_before = relay_receivers();
  auto robot_ended = ws_robot().ended_without_frame();
  auto robot_all_ended = robot_ended + ws_robot().closed_by_frame();
  auto robot_handshakes = ws_robot().requests_count();
  auto before = footprint();

  const std::string raw_cases[] = {
      "GET /vanish HTTP/1.1\r\nHost: h\r\nX-Half",
      "POST /vanish HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nhalf",
      upgrade_request("/proxy/status").substr(0, 60),
      upgrade_request("/proxy/status"),
      upgrade_request("/motion"),
  };
  for (const auto& bytes : raw_cases) {
    RawClient client(port());
    client.send(bytes);
  }
  // Half a frame: a header announcing 100 bytes, then 10 of them.
  for (std::string target : {"/proxy/status", "/motion"}) {
    TestClient client;
    ASSERT_TRUE(client.connect(port(), target)) << target;
    client.send_raw(TestClient::text_frame_header(100) + std::string(10, 'x'));
    client.drop();
  }

  EXPECT_TRUE(eventually([&] {
    return status_receivers() == status_before && relay_receivers() == relays_before;
  })) << "status "
      << status_receivers() << ", relays " << relay_receivers();
  // Every relay that reached the robot ended there too, without a close frame of ours.
  auto handshakes = ws_robot().requests_count() - robot_handshakes;
  EXPECT_GE(handshakes, 1u);
  EXPECT_TRUE(ws_robot().wait_for_ended(robot_all_ended + handshakes));
  EXPECT_EQ(ws_robot().ended_without_frame(), robot_ended + handshakes);
  EXPECT_TRUE(settles_back_to(before));
  EXPECT_TRUE(relay().take_events().empty());

  bystander.send_text("still here");
  EXPECT_EQ(bystander.read_text(), "still here");
  use_robot_port(relay().robot.port());
  expect_served();
}

}  // namespace
}  // namespace velkor::testing
