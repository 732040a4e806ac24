// Request targets and heads the relay must refuse before anything reaches the robot: targets
// that are not in origin form, which after the robot's address would name another host, and
// heads over the size limit. A second stand-in on another port plays the host a target
// tries to reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server_fixture.hpp"

namespace velkor::testing {
namespace {

// A WebSocket upgrade request to the given target, so target checks are also exercised on the
// upgrade path.
std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: relay.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

class RequestTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    relay().set_relay(true, "127.0.0.1");
    relay().take_events();
    robot_requests_before_ = relay().robot.requests().size();
  }
  static RelayProcess& relay() { return RelayProcess::instance(); }
  std::string other_port() const { return std::to_string(other_.port()); }
  std::string relay_url() const { return "http://127.0.0.1:" + std::to_string(relay().port); }

  // Nothing went to either stand-in, and no event was sent.
  void expect_nothing_reached_a_robot(const std::string& what) {
    EXPECT_EQ(other_.connections(), 0u) << what;
    EXPECT_EQ(relay().robot.requests().size(), robot_requests_before_) << what;
    EXPECT_TRUE(relay().take_events().empty()) << what;
  }

  RobotStandin other_;
  std::size_t robot_requests_before_ = 0;
};

TEST_F(RequestTarget, TargetsNotInOriginFormAreRefusedOverHttp1) {
  const std::string escapes[] = {
      "GET @127.0.0.1:" + other_port() + "/x",
      "GET @localhost:" + other_port() + "/x",
      "POST :" + other_port() + "/x",
      "GET 127.0.0.1:" + other_port(),
      "CONNECT 127.0.0.1:" + other_port(),
      "GET *",
      "GET x/y",
      "GET ftp://127.0.0.1:" + other_port() + "/x",
  };
  // Each refusal must be a 400 carrying Connection: close, and the relay must then end the
  // connection.
  for (const auto& line : escapes) {
    RawClient client(relay().port);
    client.send(line + " HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 0\r\n\r\n");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << line;
    EXPECT_EQ(reply->status, 400u) << line;
    EXPECT_EQ(reply->header("Connection"), "close") << line;
    EXPECT_TRUE(client.closed_by_peer()) << line;
  }
  // The upgrade path applies the same target check, so a WebSocket request to these targets also
  // gets a 400.
  for (const auto& line : {"@127.0.0.1:" + other_port() + "/x", std::string("*")}) {
    auto reply = testing::exchange(relay().port, upgrade_request(line));
    ASSERT_TRUE(reply) << line;
    EXPECT_EQ(reply->status, 400u) << line;
  }
  expect_nothing_reached_a_robot("HTTP/1.1");
}

TEST_F(RequestTarget, AbsoluteFormKeepsOnlyPathAndQuery) {
  // The query reaches the robot as a=1&b=2 although it was sent as b=2&a=1. The host in the target
  // is ignored, so other_ gets no connection.
  auto reply = testing::exchange(
      relay().port, simple_request("GET", "http://127.0.0.1:" + other_port() + "/abs/x?b=2&a=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(relay().robot.last_request().starts_with("GET /abs/x?a=1&b=2 HTTP/1.1\r\n"))
      << relay().robot.last_request();
  auto bare =
      testing::exchange(relay().port, simple_request("GET", "HTTP://127.0.0.1:" + other_port()));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(relay().robot.last_request().starts_with("GET / HTTP/1.1\r\n"))
      << relay().robot.last_request();
  // A preflight may ask about the whole server.
  auto preflight = testing::exchange(relay().port, simple_request("OPTIONS", "*"));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204u);
  EXPECT_EQ(preflight->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(other_.connections(), 0u);
}

TEST_F(RequestTarget, TargetsNotInOriginFormAreRefusedOverHttp2) {
  // curl sends the target as :path unchecked; the stream is refused (a 400 from us, or a
  // reset from the HTTP/2 layer itself) and nothing is forwarded.
  for (const auto& target :
       {"@127.0.0.1:" + other_port() + "/x", std::string("*"), "127.0.0.1:" + other_port()}) {
    // curl prints 000 as http_code when no HTTP response arrived, which is what a reset stream
    // looks like here.
    auto status = run_command(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 "
        "--http2-prior-knowledge --request-target '" +
        target + "' '" + relay_url() + "/'");
    EXPECT_TRUE(status == "400" || status == "000") << target << ": " << status;
  }
  auto preflight = run_command(
      "curl -s -o /dev/null -w '%{http_code}' --max-time 10 --http2-prior-knowledge -X OPTIONS "
      "--request-target '*' '" +
      relay_url() + "/'");
  // Over HTTP/2 too, OPTIONS with target * is answered by the relay itself.
  EXPECT_EQ(preflight, "204");
  expect_nothing_reached_a_robot("HTTP/2");
}

class LargeHead : public RequestTarget {};

TEST_F(LargeHead, SixtyKibCookieIsForwarded) {
  // A 60 KiB cookie stays under the limit and must reach the robot byte for byte.
  std::string cookie(60 * 1024, 'c');
  auto reply = testing::exchange(
      relay().port, simple_request("GET", "/big-cookie", "Cookie: k=" + cookie + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_NE(relay().robot.last_request().find("Cookie: k=" + cookie + "\r\n"), std::string::npos);
}

TEST_F(LargeHead, OverTheLimitGets431Or414WithCorsAndTheEnd) {
  const struct {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"header",
       simple_request(
           "GET", "/h",
           "Origin: http://page.test\r\nCookie: k=" + std::string(70 * 1024, 'c') + "\r\n"),
       431},
      {"many headers",
       [] {
         std::string lines = "Origin: http://page.test\r\n";
         // 8000 short header lines add up to 86890 bytes, each under the size of the single-header
         // case, so the refusal must come from the head's total size.
         for (int i = 0; i < 8000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
         return simple_request("GET", "/h", lines);
       }(),
       431},
      {"target", simple_request("GET", "/" + std::string(70 * 1024, 't')), 414},
  };
  for (const auto& c : cases) {
    RawClient client(relay().port);
    client.send(c.request);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    // Only the 431 cases send an Origin, so they echo it; the 414 request has none and gets the
    // wildcard.
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"),
              c.status == 431 ? "http://page.test" : "*")
        << c.name;
    EXPECT_EQ(reply->header("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS")
        << c.name;
    EXPECT_TRUE(client.closed_by_peer()) << c.name;
  }
  // A client that sends its whole request before it reads reads the reply as well.
  auto status = run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Cookie: k=" +
                            std::string(70 * 1024, 'c') + "' '" + relay_url() + "/h'");
  EXPECT_EQ(status, "431");
  expect_nothing_reached_a_robot("large heads");
}

}  // namespace
}  // namespace velkor::testing
