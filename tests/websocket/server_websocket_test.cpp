// Both kinds of WebSocket through the real local server: the status socket at its route,
// the relay with the query re-encoded for the robot, relays ended by the address command
// and by switching, and a page in headless Chromium that does what Quorvix does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "raw_client.hpp"
#include "relay/state_changes.hpp"
#include "server_fixture.hpp"
#include "socket_harness.hpp"
#include "websocket/client_upgrade.hpp"
#include "ws_standin.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

const std::string SET_LOOPBACK = R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})";

// The robot's WebSocket service for a robot at 127.0.0.1: the relay reads its port from
// ROBOT_PORT_LOCALHOST for every new relay.
WsStandin& ws_robot() {
  static WsStandin* robot = [] {
    auto* standin = new WsStandin();
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(standin->port()).c_str(), 1);
    return standin;
  }();
  return *robot;
}

class ServerWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = &RelayProcess::instance();
    ws_robot();
    relay_->set_relay(true, "127.0.0.1");
    relay_->take_events();
  }
  std::uint16_t port() const { return relay_->port; }
  RelayProcess* relay_ = nullptr;
};

TEST_F(ServerWebSocket, StatusRouteWithOrWithoutTrailingSlashAndQuery) {
  for (std::string target : {"/proxy/status", "/proxy/status/", "/proxy/status?x=1"}) {
    TestClient client;
    ASSERT_TRUE(client.connect(port(), target)) << target;
    EXPECT_EQ(client.read_text(),
              R"({"type":"proxy_status","version":1,"status":true,"ip":"127.0.0.1"})")
        << target;
  }
}

// Both routes answer every upgrade request they take with 101, whatever the length of its
// key and on HTTP/1.0 too, with the accept value of the key as sent and only the three
// handshake headers: nothing names the server or its library, here or on a plain reply.
TEST_F(ServerWebSocket, UpgradeRepliesCarryOnlyTheHandshakeHeaders) {
  const std::string long_key(40, 'k');
  struct Case {
    const char* what;
    std::string version;
    std::string host;
    std::string key;
  };
  const Case cases[] = {
      {"RFC 6455 key", "HTTP/1.1", "Host: 127.0.0.1\r\n", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"key longer than 24 characters", "HTTP/1.1", "Host: 127.0.0.1\r\n", long_key},
      {"HTTP/1.0", "HTTP/1.0", "Host: 127.0.0.1\r\n", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"HTTP/1.0 without Host", "HTTP/1.0", "", long_key},
  };
  for (std::string target : {"/proxy/status", "/motion"}) {
    for (const auto& c : cases) {
      RawClient client(port());
      client.send("GET " + target + " " + c.version + "\r\n" + c.host +
                  "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: " +
                  c.key + "\r\n\r\n");
      auto reply = client.read_reply();
      ASSERT_TRUE(reply) << target << ": " << c.what;
      EXPECT_EQ(reply->status, 101u) << target << ": " << c.what << "\n" << reply->raw;
      EXPECT_EQ(reply->header("Sec-WebSocket-Accept"), websocket::accept_value_for(c.key))
          << target << ": " << c.what;
      std::vector<std::string> names;
      for (const auto& header : reply->headers) names.push_back(header.name);
      EXPECT_EQ(names, (std::vector<std::string>{"Upgrade", "Connection", "Sec-WebSocket-Accept"}))
          << target << ": " << c.what << "\n"
          << reply->raw;
    }
  }
  EXPECT_EQ(websocket::accept_value_for("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto plain = exchange(port(), "GET /proxy/other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->count("Server"), 0u) << plain->raw;
}

// Frames the client sends right behind its upgrade request, before the 101 has come, are
// its first frames once the relay is open.
TEST_F(ServerWebSocket, FramesSentWithTheUpgradeRequestAreRelayed) {
  RawClient client(port());
  client.send(
      "GET /motion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
      std::string("\x81\x85\0\0\0\0early", 11));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101u) << reply->raw;
  EXPECT_EQ(client.read_bytes(7),
            "\x81\x05"
            "early");
}

// The robot is asked for the same path with the query rebuilt from the decoded pairs: one
// value per name (the last), no "?" when there are none.
TEST_F(ServerWebSocket, RelayReachesTheRobotWithTheReencodedQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/motion?b=2&a=1&a=3", "GET /motion?a=3&b=2 HTTP/1.1\r\n"},
      {"/motion?v=a%20b", "GET /motion?v=a+b HTTP/1.1\r\n"},
      {"/motion", "GET /motion HTTP/1.1\r\n"},
      {"/motion?", "GET /motion HTTP/1.1\r\n"},
      {"/a/../b/%7E", "GET /a/../b/%7E HTTP/1.1\r\n"},
  };
  for (const auto& [target, request_line] : cases) {
    TestClient client;
    ASSERT_TRUE(client.connect(port(), target)) << target;
    client.send_text("echo " + target);
    EXPECT_EQ(client.read_text(), "echo " + target);
    auto head = ws_robot().requests().back();
    EXPECT_TRUE(head.starts_with(request_line)) << head;
  }
  EXPECT_TRUE(relay_->take_events().empty());
}

// The address command on the status socket ends every open relay; a new relay opens at
// once under the new address. Switching the relay off ends them too.
TEST_F(ServerWebSocket, AddressCommandAndSwitchingEndOpenRelays) {
  TestClient status;
  ASSERT_TRUE(status.connect(port(), "/proxy/status"));
  ASSERT_TRUE(status.read_text());
  TestClient relay;
  ASSERT_TRUE(relay.connect(port(), "/motion"));
  relay.send_text("before");
  ASSERT_EQ(relay.read_text(), "before");

  auto window_from = relay_->window->emitted().size();
  status.send_text(SET_LOOPBACK);
  EXPECT_EQ(status.read_text(), SET_LOOPBACK);
  EXPECT_TRUE(relay.wait_for_end());
  EXPECT_FALSE(relay.closed_by_frame());
  auto window = relay_->window->named_since(window_from, "proxy/ip");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].payload, R"({"ip":"127.0.0.1"})");

  TestClient again;
  ASSERT_TRUE(again.connect(port(), "/motion"));
  again.send_text("after");
  ASSERT_EQ(again.read_text(), "after");
  {
    auto state = relay_->proxy_state->lock();
    relay::set_proxy_status(*state, false, *relay_->window);
  }
  EXPECT_EQ(status.read_text(), R"({"type":"status","action":"set","payload":{"status":false}})");
  EXPECT_TRUE(again.wait_for_end());
}

// The relay's failure events reach the status sockets through the real server.
TEST_F(ServerWebSocket, RobotRefusingTheWebSocketIsReportedToStatusSockets) {
  TestClient status;
  ASSERT_TRUE(status.connect(port(), "/proxy/status"));
  ASSERT_TRUE(status.read_text());
  ws_robot().set_answer(WsAnswer::NotFound);
  TestClient relay;
  ASSERT_TRUE(relay.connect(port(), "/no-service"));
  EXPECT_TRUE(relay.wait_for_end());
  ws_robot().set_answer(WsAnswer::Accept);
  EXPECT_EQ(
      status.read_text(),
      R"({"type":"error","action":"raise","payload":{"error_code":"ws-upgrade","error_message":"Please verify your internet connection and its stability. Connection error. ","payload":null}})");
}

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (auto size = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, size);
  pclose(pipe);
  return output;
}

// A page of another origin in headless Chromium opens the status socket, sets the robot's
// address, sees the "ip" event, and sends a message through a relay socket to the robot's
// echo.
TEST_F(ServerWebSocket, BrowserPageSetsTheAddressAndRelaysAMessage) {
  std::string modules = std::string(VELKOR_SOURCE_DIR) + "/ui/node_modules";
  if (!std::filesystem::exists(modules + "/playwright-core") ||
      !std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "ui/node_modules/playwright-core or chromium missing (scripts/setup)";
  relay_->set_relay(true, std::nullopt);
  auto output =
      run_command("VELKOR_UI_MODULES=" + modules + " timeout 90 node " + VELKOR_WS_SCRIPTS +
                  "/browser_page.mjs ws://127.0.0.1:" + std::to_string(port()) + " 2>&1");
  EXPECT_NE(output.find(R"("first":{"type":"proxy_status","version":1,"status":true,"ip":null})"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(R"("ip":{"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("\"echo\":\"hello robot \xc3\xa9\""), std::string::npos) << output;
}

}  // namespace
}  // namespace velkor::testing
