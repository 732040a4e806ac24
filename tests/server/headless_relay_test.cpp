// The relay without a window, started in one call: it forwards to the robot, serves the
// status WebSocket and relays WebSocket messages, and tells its recorder what the window
// would see. Nothing of the shell is linked into this executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "headless_relay.hpp"
#include "raw_client.hpp"
#include "robot_standin.hpp"
#include "server_fixture.hpp"
#include "socket_harness.hpp"
#include "ws_standin.hpp"

namespace velkor::testing {
namespace {

const std::string SET_LOOPBACK = R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})";

std::string server_status_json(std::uint16_t port, bool running) {
  return "{\"port\":" + std::to_string(port) + ",\"is_running\":" + (running ? "true" : "false") +
         ",\"error_reason\":" + (running ? "null" : "\"port_already_in_use\"") + "}";
}

void point_robot_port_at(std::uint16_t port) {
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(port).c_str(), 1);
}

TEST(HeadlessRelay, ForwardsServesTheStatusSocketAndRelaysWithoutAWindow) {
  RobotStandin http_robot;
  WsStandin ws_robot;
  auto relay = start_headless_relay(
      {.robot_ip = "127.0.0.1", .active = true, .robot_port = http_robot.port()});
  ASSERT_TRUE(relay) << relay.error();
  std::vector<EmittedEvent> reported = {{"server/status", server_status_json(relay->port, true)}};
  EXPECT_EQ(relay->window->emitted(), reported);

  auto reply = testing::exchange(relay->port, simple_request("GET", "/motion/state"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(http_robot.last_request().starts_with("GET /motion/state HTTP/1.1\r\n"));

  TestClient status;
  ASSERT_TRUE(status.connect(relay->port, "/proxy/status"));
  EXPECT_EQ(status.read_text(),
            R"({"type":"proxy_status","version":1,"status":true,"ip":"127.0.0.1"})");

  point_robot_port_at(ws_robot.port());
  TestClient relayed;
  ASSERT_TRUE(relayed.connect(relay->port, "/motion"));
  relayed.send_text("hello robot");
  EXPECT_EQ(relayed.read_text(), "hello robot");

  // The address command changes the state through the injected window: the recorder gets
  // "proxy/ip" and the open relay ends.
  status.send_text(SET_LOOPBACK);
  EXPECT_EQ(status.read_text(), SET_LOOPBACK);
  EXPECT_TRUE(relayed.wait_for_end());
  EXPECT_TRUE(relay->window->wait_for("proxy/ip", R"({"ip":"127.0.0.1"})"));
}

// Two relays in one process keep their own records and windows.
TEST(HeadlessRelay, EachRelayHasItsOwnStateAndWindow) {
  auto off = start_headless_relay();
  auto on = start_headless_relay({.robot_ip = "::1", .active = true});
  ASSERT_TRUE(off) << off.error();
  ASSERT_TRUE(on) << on.error();
  EXPECT_NE(off->port, on->port);
  EXPECT_FALSE(off->proxy_state->lock()->active);
  EXPECT_EQ(on->proxy_state->lock()->robot_ip, net::parse_ip("::1"));
  EXPECT_EQ(off->window->emitted().size(), 1u);
  EXPECT_EQ(on->window->emitted().size(), 1u);
}

TEST(HeadlessRelay, ATakenPortIsReportedAsTheFailedStatus) {
  auto first = start_headless_relay();
  ASSERT_TRUE(first) << first.error();
  auto second = start_headless_relay({.port = first->port});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), server_status_json(first->port, false));
}

}  // namespace
}  // namespace velkor::testing
