// The HTTP road end to end: a real client, the real server on loopback, the robot stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "events/event.hpp"
#include "server_fixture.hpp"

namespace velkor::testing {
namespace {

using events::Event;

// The exact method list the relay's CORS replies are compared against, both on forwarded replies
// and on preflights.
constexpr const char* ALLOW_METHODS = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

class Forwarding : public OverBothClients {
 protected:
  void SetUp() override {
    OverBothClients::SetUp();
    // Other tests change the gate state of the shared relay process, so it is reset here, before
    // every test, rather than relying on test order.
    relay().set_relay(true, "127.0.0.1");
    // Discards events left by earlier tests.
    relay().take_events();
  }
  static RelayProcess& relay() { return RelayProcess::instance(); }
  static std::uint16_t port() { return relay().port; }
  static std::string robot_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(relay().robot.port()) + path;
  }
};

// Requests the relay answers itself, which never reach the robot client.
class ForwardingGate : public ::testing::Test {
 protected:
  // Leaves the gate as the previous test left it. Each gate test sets its own state before
  // sending.
  void SetUp() override { relay().take_events(); }
  static RelayProcess& relay() { return RelayProcess::instance(); }
  static std::uint16_t port() { return relay().port; }
};

TEST_P(Forwarding, SendsMethodHeadersBodyAndRebuiltQueryUnchanged) {
  auto reply = exchange(port(),
                        "PURGE /echo/a/../b?a=1&a=2&s=%20x&&e= HTTP/1.1\r\n"
                        "Host: quorvix.local\r\n"
                        "X-Multi: one\r\n"
                        "x-multi: two\r\n"
                        "Cookie: c=1\r\n"
                        "Origin: http://page.test\r\n"
                        "X-Empty:\r\n"
                        "Content-Length: 5\r\n"
                        "Connection: close\r\n\r\nhello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body,
            "PURGE /echo/a/../b?a=2&e=&s=+x HTTP/1.1\r\n"
            "Host: quorvix.local\r\n"
            "Accept: */*\r\n"
            "X-Multi: one\r\n"
            "x-multi: two\r\n"
            "Cookie: c=1\r\n"
            "Origin: http://page.test\r\n"
            "X-Empty:\r\n"
            "Content-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  // The robot's headers come back with every value, CORS added.
  EXPECT_EQ(reply->count("X-Echo"), 2u);
  // The robot's Content-Type reaches the client.
  EXPECT_EQ(reply->header("Content-Type"), "application/octet-stream");
  // The Origin is echoed rather than "*" because credentials are allowed.
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "http://page.test");
  EXPECT_EQ(reply->header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(reply->header("Vary"), "Origin");
  EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), ALLOW_METHODS);
  EXPECT_EQ(reply->header("Access-Control-Max-Age"), "86400");
  // A successful exchange raises no event.
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_P(Forwarding, QueryIsLeftOutWhenEmpty) {
  // A bare "?" or a query of only empty pairs leaves no "?" in the forwarded target.
  for (const char* target : {"/q", "/q?", "/q?&&"}) {
    auto reply = exchange(port(), simple_request("GET", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_TRUE(reply->body.starts_with("GET /q HTTP/1.1\r\n")) << reply->body;
  }
}

TEST_P(Forwarding, ClientSuppliedAcceptAndNoHostAreKept) {
  // HTTP/1.0 allows a request without Host: the robot then gets one from the address.
  auto reply = exchange(port(), "GET /h HTTP/1.0\r\nAccept: text/plain\r\n\r\n");
  ASSERT_TRUE(reply);
  // The version is rewritten to HTTP/1.1. The Host comes from the robot address and port, and the
  // client's own Accept replaces the default one.
  EXPECT_EQ(reply->body,
            "GET /h HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay().robot.port()) +
                "\r\nAccept: text/plain\r\n\r\n");
}

TEST_P(Forwarding, BodyFramingMatchesWhatTheRobotReceives) {
  // A chunked body is chunked again, never sent with a length of its own beside it.
  auto chunked = exchange(port(),
                          "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The client's chunks of 3 and 2 bytes arrive at the robot as one chunk of 5.
  ASSERT_TRUE(chunked);
  auto robot_saw = relay().robot.last_request();
  EXPECT_NE(robot_saw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << robot_saw;
  EXPECT_EQ(robot_saw.find("Content-Length"), std::string::npos) << robot_saw;
  EXPECT_TRUE(robot_saw.ends_with("\r\n\r\n5\r\nabcde\r\n0\r\n\r\n")) << robot_saw;

  // An empty chunked body still ends with its last chunk.
  auto empty_chunked = exchange(port(),
                                "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                "Connection: close\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(empty_chunked);
  EXPECT_TRUE(relay().robot.last_request().ends_with("\r\n\r\n0\r\n\r\n"));

  // Bodies of 2 MiB go out at once with the client's length and no Expect of libcurl's.
  std::string big(2 << 20, 'x');
  auto large = exchange(
      port(), "PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
                  "\r\nConnection: close\r\n\r\n" + big);
  ASSERT_TRUE(large);
  robot_saw = relay().robot.last_request();
  // No Expect header is added, so the robot never has to answer 100 before the body, and no
  // Content-Type is invented for a body sent without one.
  EXPECT_EQ(robot_saw.find("Expect"), std::string::npos);
  EXPECT_EQ(robot_saw.find("Content-Type"), std::string::npos);
  EXPECT_TRUE(robot_saw.ends_with("\r\n\r\n" + big));
}

TEST_P(Forwarding, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient client(port());
  // Only the head is sent. The interim reply must be read before the body goes out, so a relay
  // that waited for the body first would give no 100 here.
  client.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto go_ahead = client.read_reply();
  ASSERT_TRUE(go_ahead);
  EXPECT_EQ(go_ahead->status, 100u);
  client.send("body");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(reply->body.ends_with("\r\n\r\nbody"));
}

// The robot's error statuses pass through as they are, instead of becoming the relay's 503.
TEST_P(Forwarding, RobotRepliesPassUnchanged) {
  auto not_found = exchange(port(), simple_request("GET", "/status/404"));
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404u);
  EXPECT_EQ(not_found->body, "status 404");
  EXPECT_EQ(not_found->header("X-Robot"), "yes");

  auto failed = exchange(port(), simple_request("GET", "/status/500"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);

  auto gzip = exchange(port(), simple_request("GET", "/gzip", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(gzip);
  EXPECT_EQ(gzip->header("Content-Encoding"), "gzip");
  // The compressed body passes through byte for byte, with its Content-Encoding.
  EXPECT_EQ(gzip->body, standin_gzip_body());

  auto chunked = exchange(port(), simple_request("GET", "/chunked"));
  ASSERT_TRUE(chunked);
  // The relay frames the body it sends itself.
  EXPECT_EQ(chunked->count("Transfer-Encoding"), 0u);
  // The robot's chunked reply is re-framed with a length: "hello, robot" is 12 bytes.
  EXPECT_EQ(chunked->header("Content-Length"), "12");
  EXPECT_EQ(chunked->body, "hello, robot");

  auto close_delimited = exchange(port(), simple_request("GET", "/close"));
  ASSERT_TRUE(close_delimited);
  EXPECT_EQ(close_delimited->body, "until the end");
  // A body that ended when the robot closed gets a length too: "until the end" is 13 bytes.
  EXPECT_EQ(close_delimited->header("Content-Length"), "13");
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_P(Forwarding, HeadGivesTheRobotsHeadersWithoutBody) {
  RawClient client(port());
  client.send("HEAD /status/200 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Read as a reply to HEAD, so no body is expected after the head.
  auto reply = client.read_reply(true);
  ASSERT_TRUE(reply);
  // The robot's length is kept even though no body follows.
  EXPECT_EQ(reply->header("Content-Length"), "10");
  EXPECT_TRUE(relay().robot.last_request().starts_with("HEAD /status/200 HTTP/1.1\r\n"));
  // Nothing after the head: the next reply on the connection parses cleanly.
  client.send("HEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = client.read_reply(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header("Transfer-Encoding"), "chunked");
  // A robot that gave no length gets none from the relay: a length of 0 would say the body
  // a GET gets is empty.
  client.send("HEAD /close HTTP/1.1\r\nHost: h\r\n\r\n");
  auto unframed = client.read_reply(true);
  ASSERT_TRUE(unframed);
  EXPECT_EQ(unframed->status, 200u);
  EXPECT_EQ(unframed->count("Content-Length"), 0u);
  EXPECT_EQ(unframed->count("Transfer-Encoding"), 0u);
  // If the relay had sent any body bytes after one of the three HEAD replies, this GET's reply
  // would not parse as a 201.
  client.send("GET /status/201 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto third = client.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 201u);
}

TEST_P(Forwarding, RobotsCorsHeadersAreReplaced) {
  auto with_origin = exchange(port(), simple_request("GET", "/cors", "Origin: http://a\r\n"));
  ASSERT_TRUE(with_origin);
  // Exactly one copy of each header shows that the robot's own CORS headers were replaced, not
  // added to.
  EXPECT_EQ(with_origin->count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(with_origin->header("Access-Control-Allow-Origin"), "http://a");
  EXPECT_EQ(with_origin->count("Vary"), 1u);
  EXPECT_EQ(with_origin->header("Vary"), "Origin");

  auto without_origin = exchange(port(), simple_request("GET", "/cors"));
  ASSERT_TRUE(without_origin);
  // Without an Origin the wildcard is used. The robot's own Vary is then left as is, and
  // credentials are still allowed.
  EXPECT_EQ(without_origin->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(without_origin->header("Vary"), "Accept-Encoding");
  EXPECT_EQ(without_origin->header("Access-Control-Allow-Credentials"), "true");
}

TEST_P(Forwarding, RedirectsAreFollowedUpToTen) {
  // Ten redirects are allowed: /redirect/10 is followed down to /redirect/0.
  auto followed = exchange(port(), simple_request("GET", "/redirect/10"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200u);
  EXPECT_TRUE(followed->body.starts_with("GET /redirect/0 HTTP/1.1\r\n"));

  // With 11, the relay fetches /redirect/11 and then ten more addresses down to /redirect/1. The
  // next redirect would be the eleventh, so it fails and names /redirect/1.
  auto too_many = exchange(port(), simple_request("GET", "/redirect/11"));
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->status, 503u);
  std::string text =
      "Please verify the robot is running. Verify its IP address by typing it directly in a "
      "browser. Error when trying to connect to the robot. : error following redirect for url (" +
      robot_url("/redirect/1") + ")";  // the last address that was fetched
  EXPECT_EQ(too_many->body, text);
  auto sent = relay().take_events();
  ASSERT_EQ(sent.size(), 1u);
  // The same text goes to the client and into a single event.
  EXPECT_EQ(sent[0], Event::error("http-request-execute", text));

  // Redirects lead to web addresses only.
  auto other_scheme = exchange(port(), simple_request("GET", "/redirect-ftp"));
  ASSERT_TRUE(other_scheme);
  EXPECT_EQ(other_scheme->status, 503u);
  EXPECT_TRUE(
      other_scheme->body.ends_with(" : error following redirect for url (ftp://127.0.0.1/file)"))
      << other_scheme->body;
}

// 301 and 302 turn POST into GET, while PUT and DELETE keep their method and body. 303 turns
// everything but HEAD into GET. 307 and 308 keep the method, body and framing, chunked or not.
TEST_P(Forwarding, RedirectOfABodyChangesTheMethodAsBrowsersDo) {
  struct Case {
    const char* method;
    int status;
    bool chunked;
    const char* robot_method;  // of the request that follows the redirect
    bool body_kept;
  };
  const Case cases[] = {
      {"POST", 301, false, "GET", false}, {"POST", 302, false, "GET", false},
      {"POST", 303, false, "GET", false}, {"PUT", 303, false, "GET", false},
      {"PATCH", 303, true, "GET", false}, {"POST", 302, true, "GET", false},
      {"PUT", 302, false, "PUT", true},   {"DELETE", 301, false, "DELETE", true},
      {"POST", 307, false, "POST", true}, {"PUT", 308, false, "PUT", true},
      {"POST", 307, true, "POST", true},  {"HEAD", 303, false, "HEAD", false},
  };
  for (const auto& c : cases) {
    std::string label =
        std::string(c.method) + " " + std::to_string(c.status) + (c.chunked ? " chunked" : "");
    // HEAD requests carry no framing header and no body, and the reply is read as one to HEAD.
    bool head = std::string_view(c.method) == "HEAD";
    std::string framing = c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 4\r\n";
    std::string body = head ? "" : c.chunked ? "4\r\nbody\r\n0\r\n\r\n" : "body";
    auto reply = exchange(port(),
                          std::string(c.method) + " /redirect-with/" + std::to_string(c.status) +
                              "?to=%2Fecho%2Fafter HTTP/1.1\r\nHost: h\r\n"
                              "Authorization: Basic dTpw\r\nContent-Type: text/plain\r\n" +
                              (head ? "" : framing) + "Connection: close\r\n\r\n" + body,
                          head);
    ASSERT_TRUE(reply) << label;
    EXPECT_EQ(reply->status, 200u) << label;
    auto robot_saw = relay().robot.last_request();
    EXPECT_TRUE(robot_saw.starts_with(std::string(c.robot_method) + " /echo/after HTTP/1.1\r\n"))
        << label << "\n"
        << robot_saw;
    // The same robot: the client's credentials and Host go along.
    for (const char* kept : {"\r\nHost: h\r\n", "\r\nAuthorization: Basic dTpw\r\n"})
      EXPECT_NE(robot_saw.find(kept), std::string::npos) << label << "\n" << robot_saw;
    // A kept body keeps its Content-Type and its original framing. A chunked body stays chunked.
    if (c.body_kept) {
      EXPECT_NE(robot_saw.find("Content-Type: text/plain\r\n"), std::string::npos) << label;
      EXPECT_NE(
          robot_saw.find(c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 4\r\n"),
          std::string::npos)
          << label;
      EXPECT_TRUE(
          robot_saw.ends_with(c.chunked ? "\r\n\r\n4\r\nbody\r\n0\r\n\r\n" : "\r\n\r\nbody"))
          << label << "\n"
          << robot_saw;
    } else if (!head) {
      for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding"})
        EXPECT_EQ(robot_saw.find(name), std::string::npos) << label << " " << name;
      EXPECT_TRUE(robot_saw.ends_with("\r\n\r\n")) << label << "\n" << robot_saw;
    }
  }
  // Followed redirects raise no event.
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_P(Forwarding, RedirectToAnotherHostLeavesTheClientsCredentialsBehind) {
  RobotStandin other("127.0.0.2");
  std::string other_port = std::to_string(other.port());
  auto reply = exchange(port(), simple_request("GET",
                                               "/redirect-with/302?to=http%3A%2F%2F127.0.0.2%3A" +
                                                   other_port + "%2Fecho%2Fthere",
                                               "Authorization: Basic dTpw\r\n"
                                               "Cookie: session=1\r\nX-Trace: 7\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  auto robot_saw = other.last_request();
  // Host is set to the new host and port, not the client's.
  EXPECT_TRUE(
      robot_saw.starts_with("GET /echo/there HTTP/1.1\r\nHost: 127.0.0.2:" + other_port + "\r\n"))
      << robot_saw;
  // Ordinary headers still follow the redirect to the new host, but Authorization and Cookie do
  // not.
  EXPECT_NE(robot_saw.find("X-Trace: 7\r\n"), std::string::npos) << robot_saw;
  EXPECT_EQ(robot_saw.find("Authorization"), std::string::npos) << robot_saw;
  EXPECT_EQ(robot_saw.find("Cookie"), std::string::npos) << robot_saw;
}

TEST_P(Forwarding, RobotReplyThatIsNotHttpIsAFailedRequest) {
  // Both a text reply and a binary reply that are not HTTP fail in the same way, with 503 and the
  // "error sending request" text.
  for (const char* path : {"/not-http/text", "/not-http/bytes"}) {
    auto reply = exchange(port(), simple_request("GET", path));
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 503u) << path;
    std::string text =
        "Please verify the robot is running. Verify its IP address by typing it directly in a "
        "browser. Error when trying to connect to the robot. : error sending request for url (" +
        robot_url(path) + ")";
    EXPECT_EQ(reply->body, text);
    EXPECT_EQ(relay().take_events(),
              std::vector<Event>{Event::error("http-request-execute", text)});
  }
}

// The robot's reason phrase is carried over. A missing phrase leaves the code followed by a single
// space.
TEST_P(Forwarding, StatusLineCarriesTheRobotsReasonPhrase) {
  struct Case {
    const char* target;
    const char* status_line;
  };
  const Case cases[] = {
      {"/reason/418?text=I%27m+a+teapot", "HTTP/1.1 418 I'm a teapot"},
      {"/reason/599", "HTTP/1.1 599 "},
      {"/reason/200?text=Fine+thanks", "HTTP/1.1 200 Fine thanks"},
      {"/reason/200", "HTTP/1.1 200 "},
      {"/reason/418?text=a%0Db%01", "HTTP/1.1 418 "},  // control bytes never reach the client
      {"/not-http/text", "HTTP/1.1 503 Service Unavailable"},  // the relay's own reply
  };
  // All twelve requests share one connection, so any stray byte would break the next status line.
  RawClient client(port());
  for (const auto& c : cases) {
    for (bool head : {true, false}) {
      client.send(std::string(head ? "HEAD " : "GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
      auto reply = client.read_reply(head);
      ASSERT_TRUE(reply) << c.target;
      // The raw status line is checked up to its first CRLF.
      EXPECT_EQ(reply->raw.substr(0, reply->raw.find("\r\n")), c.status_line) << c.target;
      if (!head && std::string_view(c.target).starts_with("/reason/")) {
        EXPECT_EQ(reply->body, "reason") << c.target;
      }
    }
  }
  // Discards the two events raised by the /not-http/text requests.
  relay().take_events();
}

// An inactive relay is reported as not running whether or not an address is set. Only an active
// relay with no address gives no-ip. Either way the reply is 404 with the text, no Content-Type,
// CORS for the Origin, and one event.
TEST_F(ForwardingGate, GateRefusalsAreErrorRepliesWithCors) {
  struct Case {
    bool active;
    std::optional<std::string> ip;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {false, std::nullopt, "proxy-not-running-http",
       "Proxy is not activated, please activate the proxy. : no error captured"},
      {false, "127.0.0.1", "proxy-not-running-http",
       "Proxy is not activated, please activate the proxy. : no error captured"},
      {true, std::nullopt, "no-ip-http",
       "No IP address provided for the robot, please provide one. : no error captured"},
  };
  for (const auto& c : cases) {
    relay().set_relay(c.active, c.ip);
    auto before = relay().robot.requests().size();
    auto reply = exchange(port(), simple_request("POST", "/motion", "Origin: http://o\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404u);
    EXPECT_EQ(reply->body, c.text);
    EXPECT_FALSE(reply->header("Content-Type"));
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "http://o");
    EXPECT_EQ(relay().take_events(), std::vector<Event>{Event::error(c.code, c.text)});
    // The robot's request count is unchanged, so the request was never forwarded.
    EXPECT_EQ(relay().robot.requests().size(), before);
  }
}

// A preflight is answered by the relay with 204, even with the relay inactive. The requested
// headers are echoed back, and no event is raised.
TEST_F(ForwardingGate, PreflightNeedsNoGate) {
  relay().set_relay(false, std::nullopt);
  auto reply = exchange(port(), simple_request("OPTIONS", "/anything",
                                               "Origin: http://o\r\n"
                                               "Access-Control-Request-Method: PUT\r\n"
                                               "Access-Control-Request-Headers: content-type, "
                                               "x-trace\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "content-type, x-trace");
  EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), ALLOW_METHODS);
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_F(ForwardingGate, ProxyPrefixIs404WithoutCors) {
  // The "/proxy" prefix gets a bare 404 with no CORS for any method, OPTIONS included, and for any
  // path under it.
  for (const char* target : {"/proxy", "/proxy/status", "/proxy/other?x", "/proxy/status//"}) {
    for (const char* method : {"GET", "OPTIONS", "POST"}) {
      auto reply = exchange(port(), simple_request(method, target, "Origin: http://o\r\n"));
      ASSERT_TRUE(reply) << target;
      EXPECT_EQ(reply->status, 404u) << method << " " << target;
      EXPECT_EQ(reply->body, "");
      EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
    }
  }
  EXPECT_TRUE(relay().take_events().empty());
}

// The failure text is expected to use closed_port, so the robot port the relay connects to follows
// this environment variable.
TEST_P(Forwarding, UnreachableRobotGives503AndAnEvent) {
  relay().set_relay(true, "127.0.0.1");
  auto closed_port = free_loopback_port();
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(closed_port).c_str(), 1);
  auto reply = exchange(port(), simple_request("GET", "/"));
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(relay().robot.port()).c_str(), 1);
  ASSERT_TRUE(reply);
  std::string text =
      "Please verify the robot is running. Verify its IP address by typing it directly in a "
      "browser. Error when trying to connect to the robot. : error sending request for url "
      "(http://127.0.0.1:" +
      std::to_string(closed_port) + "/)";
  EXPECT_EQ(reply->status, 503u);
  EXPECT_EQ(reply->body, text);
  EXPECT_FALSE(reply->header("Content-Type"));
  // With no Origin in the request, the wildcard is used.
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(relay().take_events(), std::vector<Event>{Event::error("http-request-execute", text)});
}

// Port 80 is left out of the address in the text, the IPv6 host is bracketed, and the query is
// kept.
TEST_P(Forwarding, DefaultPortIsLeftOutOfTheFailureText) {
  // Nothing listens on port 80 of the IPv6 loopback in the test machine.
  relay().set_relay(true, "::1");
  auto reply = exchange(port(), simple_request("GET", "/x?b=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503u);
  EXPECT_TRUE(reply->body.ends_with(" : error sending request for url (http://[::1]/x?b=1)"))
      << reply->body;
}

TEST_P(Forwarding, BodyBrokenOffGives503WithTwoBlanks) {
  auto reply = exchange(port(), simple_request("GET", "/reset"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503u);
  // "Connection error. " is followed by " : ", which gives the two blanks. The event code is
  // http-body-read rather than http-request-execute.
  std::string text =
      "Please verify your internet connection and its stability. Connection error.  : error "
      "decoding response body for url (" +
      robot_url("/reset") + ")";
  EXPECT_EQ(reply->body, text);
  EXPECT_EQ(relay().take_events(), std::vector<Event>{Event::error("http-body-read", text)});
}

TEST_P(Forwarding, SilentRobotKeepsOnlyItsOwnRequestWaiting) {
  // The client gives up after 300 ms. Getting no reply in that time shows that the relay sets no
  // shorter limit of its own.
  RawClient waiting(port(), std::chrono::milliseconds(300));
  waiting.send("GET /hang HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(waiting.read_reply());  // no time-out of the relay's own
  // A second connection is still served while the first waits.
  auto other = exchange(port(), simple_request("GET", "/status/200"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200u);
}

TEST_P(Forwarding, ConnectionsToTheRobotAreReused) {
  auto before = relay().robot.connections();
  RawClient client(port());
  for (int i = 0; i < 50; ++i) {
    client.send("GET /status/200 HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(client.read_reply());
  }
  // Fifty requests over one client connection may open at most ten new connections to the robot.
  EXPECT_LE(relay().robot.connections() - before, 10u);
}

TEST_P(Forwarding, ManyClientsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < 16; ++c) {
    // Each reply is checked against its own "client-index" body, so replies mixed up between
    // connections would lower the count.
    clients.emplace_back([&, c] {
      RawClient client(port());
      for (int i = 0; i < 20; ++i) {
        std::string body = std::to_string(c) + "-" + std::to_string(i);
        client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        auto reply = client.read_reply();
        if (reply && reply->body.ends_with("\r\n\r\n" + body)) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 16 clients × 20 requests = 320 correct echoes.
  EXPECT_EQ(ok.load(), 16 * 20);
}

// Runs every Forwarding test twice, once per ClientPath, named by client_path_name.
INSTANTIATE_TEST_SUITE_P(BothClients, Forwarding,
                         ::testing::Values(ClientPath::direct, ClientPath::libcurl),
                         client_path_name);

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

using events::Event;

// A version-13 WebSocket handshake with a fixed key and an Origin. Tests edit the version or strip
// the key by string replacement.
std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: relay.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Origin: http://page.test\r\n\r\n";
}

class WebSocketRoutes : public ::testing::Test {
 protected:
  void SetUp() override { relay().take_events(); }
  static RelayProcess& relay() { return RelayProcess::instance(); }
};

// Status-socket upgrades with a trailing slash or a query are also accepted, even with the relay
// inactive, and carry no CORS headers.
TEST_F(WebSocketRoutes, StatusSocketOpensWithoutGate) {
  relay().set_relay(false, std::nullopt);
  for (const char* target : {"/proxy/status", "/proxy/status/", "/proxy/status?x=1"}) {
    auto reply = testing::exchange(relay().port, upgrade_request(target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 101u) << target;
    // The expected Accept value is derived from the fixed key in upgrade_request, so changing that
    // key means changing this value.
    EXPECT_EQ(reply->header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_F(WebSocketRoutes, VersionEightAtStatusIs404) {
  std::string request = upgrade_request("/proxy/status");
  // Replaces the 11 characters of "Version: 13" with "Version: 8".
  request.replace(request.find("Version: 13"), 11, "Version: 8");
  auto reply = testing::exchange(relay().port, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404u);
  EXPECT_EQ(reply->body, "");
}

TEST_F(WebSocketRoutes, RelayRefusedByTheGateIs404WithAWsEvent) {
  struct Case {
    bool active;
    std::optional<std::string> ip;
    const char* code;
    const char* text;
  };
  // WebSocket refusals use the -ws codes, and their texts have no ": no error captured" suffix.
  const Case cases[] = {
      {false, "127.0.0.1", "proxy-not-running-ws",
       "Proxy is not activated, please activate the proxy."},
      {true, std::nullopt, "no-ip-ws", "No IP address provided for the robot, please provide one."},
  };
  for (const auto& c : cases) {
    relay().set_relay(c.active, c.ip);
    RawClient client(relay().port);
    client.send(upgrade_request("/motion"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404u);
    EXPECT_EQ(reply->body, "");
    // Unlike the HTTP gate refusals, an upgrade refusal carries no CORS header.
    EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
    EXPECT_EQ(relay().take_events(), std::vector<Event>{Event::error(c.code, c.text)});
    // A refusal leaves the connection usable.
    client.send(simple_request("OPTIONS", "/x"));
    auto next = client.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 204u);
  }
}

TEST_F(WebSocketRoutes, RelayPassingTheGateIsUpgraded) {
  relay().set_relay(true, "127.0.0.1");
  auto before = relay().robot.requests().size();
  auto reply = testing::exchange(relay().port, upgrade_request("/motion?a=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101u);
  // The relay then opens its own WebSocket to the robot, whose HTTP stand-in does not
  // upgrade: the failed upgrade is the only event, and its handshake the only request the
  // robot sees, so nothing was forwarded over HTTP. The event follows the robot's answer,
  // so once it is here the request has been recorded.
  std::vector<Event> events;
  // Polls for up to 600 × 100 ms, which is 60 seconds.
  for (int polls = 0; polls < 600 && events.empty(); ++polls) {
    events = relay().take_events();
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(events, std::vector<Event>{Event::error(
                        "ws-upgrade",
                        "Please verify your internet connection and its stability. Connection "
                        "error. ")});
  auto requests = relay().robot.requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_NE(requests.back().find("Sec-WebSocket-Key: "), std::string::npos);
  // The robot handshake carries a key of its own but none of the client's headers, such as Origin.
  EXPECT_EQ(requests.back().find("Origin:"), std::string::npos);  // the client's own headers
}

TEST_F(WebSocketRoutes, UpgradeWithoutKeyIsForwardedOverHttp) {
  relay().set_relay(true, "127.0.0.1");
  std::string request = upgrade_request("/motion");
  // Erases from "Sec-WebSocket-Key" up to "Origin", which removes the whole key line.
  request.erase(request.find("Sec-WebSocket-Key"),
                request.find("Origin") - request.find("Sec-WebSocket-Key"));
  auto reply = testing::exchange(relay().port, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  // Without a key there is no upgrade. The request goes to the robot as plain HTTP, with its
  // Upgrade header kept.
  EXPECT_NE(relay().robot.last_request().find("Upgrade: websocket\r\n"), std::string::npos);
}

// A chunked body whose end arrives a byte or two at a time, after a pause in which the server
// has read what came before: the request is still read whole and answered.
TEST(BadInput, ChunkedEndArrivingInPiecesIsRead) {
  auto& relay = RelayProcess::instance();
  relay.set_relay(true, "127.0.0.1");
  const std::string head =
      "POST /status/200 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The last case also splits a trailer field "X-T: 1" across pieces before the final blank line.
  const std::vector<std::vector<std::string>> cases = {
      {head + "0\r\n", "\r", "\n"},
      {head + "0", "\r\n", "\r", "\n"},
      {head + "3\r\nabc\r\n0\r\n", "\r", "\n"},
      {head + "0\r\n", "X", "-T: 1\r\n", "\r\n"},
  };
  for (const auto& pieces : cases) {
    RawClient client(relay.port);
    for (const auto& piece : pieces) {
      client.send(piece);
      // The pause lets the server read and handle each piece before the next one arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << pieces.front();
    EXPECT_EQ(reply->status, 200u) << pieces.front();
  }
}

// Requests the HTTP server refuses: the connection closes, nothing reaches the robot, and
// the server goes on serving others.
TEST(BadInput, RefusedRequestsCloseOnlyTheirConnection) {
  auto& relay = RelayProcess::instance();
  relay.set_relay(true, "127.0.0.1");
  // The cases are a bad request line, a header with no colon, both a length and chunked framing,
  // two different lengths, and a chunk size that is not hexadecimal.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& request : cases) {
    auto before = relay.robot.requests().size();
    RawClient client(relay.port, std::chrono::seconds(5));
    client.send(request);
    // The server must close the connection within the client's 5-second limit.
    EXPECT_TRUE(client.closed_by_peer()) << request.substr(0, 60);
    EXPECT_EQ(relay.robot.requests().size(), before) << request.substr(0, 60);
  }
  // A fresh connection is still answered normally after the refusals.
  auto healthy = testing::exchange(relay.port, simple_request("GET", "/status/200"));
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200u);
}

TEST(BadInput, ClientStoppingMidBodyForwardsNothing) {
  auto& relay = RelayProcess::instance();
  relay.set_relay(true, "127.0.0.1");
  auto before = relay.robot.requests().size();
  {
    RawClient client(relay.port);
    client.send("POST /partial HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten..");
  }
  auto healthy = testing::exchange(relay.port, simple_request("GET", "/status/200"));
  ASSERT_TRUE(healthy);
  auto requests = relay.robot.requests();
  // The only new robot request is the GET, so the broken POST was never forwarded.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_TRUE(requests.back().starts_with("GET /status/200"));
}

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

// The same setup as Forwarding, but the tests drive HTTP/2 through outside clients given the full
// relay URL.
class Http2 : public OverBothClients {
 protected:
  void SetUp() override {
    OverBothClients::SetUp();
    relay().set_relay(true, "127.0.0.1");
    relay().take_events();
  }
  static RelayProcess& relay() { return RelayProcess::instance(); }
  static std::string url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(relay().port) + target;
  }
};

TEST_P(Http2, CurlWithPriorKnowledgeIsForwarded) {
  auto output = run_command(
      "curl -s -i --max-time 10 --http2-prior-knowledge -H 'Origin: http://o' "
      "-H 'X-Trace: 7' --data-binary 'h2 body' '" +
      url("/echo/h2?b=2&a=1") + "'");
  EXPECT_TRUE(output.starts_with("HTTP/2 200")) << output;
  EXPECT_NE(output.find("access-control-allow-origin: http://o\r\n"), std::string::npos) << output;
  // Both values of the repeated robot header arrive over h2, in order.
  EXPECT_NE(output.find("x-echo: 1\r\nx-echo: 2\r\n"), std::string::npos) << output;
  auto robot_saw = relay().robot.last_request();
  // The h2 request goes to the robot as HTTP/1.1, with its query sorted ("b=2&a=1" becomes
  // "a=1&b=2") and header names in lower case.
  EXPECT_TRUE(robot_saw.starts_with("POST /echo/h2?a=1&b=2 HTTP/1.1\r\n")) << robot_saw;
  EXPECT_NE(robot_saw.find("x-trace: 7\r\n"), std::string::npos) << robot_saw;
  EXPECT_TRUE(robot_saw.ends_with("\r\n\r\nh2 body")) << robot_saw;
}

TEST_P(Http2, ErrorRepliesAndHeadOverHttp2) {
  relay().set_relay(false, std::nullopt);
  auto refused =
      run_command("curl -s -i --max-time 10 --http2-prior-knowledge '" + url("/x") + "'");
  // Gate refusals over h2 have the same status and text as over HTTP/1.1, still without a
  // Content-Type.
  EXPECT_TRUE(refused.starts_with("HTTP/2 404")) << refused;
  EXPECT_TRUE(
      refused.ends_with("\r\n\r\nProxy is not activated, please activate the proxy. : no "
                        "error captured"))
      << refused;
  EXPECT_EQ(refused.find("content-type"), std::string::npos);
  relay().set_relay(true, "127.0.0.1");
  auto head =
      run_command("curl -s -I --max-time 10 --http2-prior-knowledge '" + url("/chunked") + "'");
  EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
  // h2 carries no transfer-encoding header, so the robot's chunked framing is dropped.
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;  // not carried by h2
  // Replies to HEAD carry the robot's length, and none when it gave none, as on HTTP/1.1.
  auto sized =
      run_command("curl -s -I --max-time 10 --http2-prior-knowledge '" + url("/status/200") + "'");
  EXPECT_NE(sized.find("content-length: 10\r\n"), std::string::npos) << sized;
  auto unsized =
      run_command("curl -s -I --max-time 10 --http2-prior-knowledge '" + url("/close") + "'");
  EXPECT_TRUE(unsized.starts_with("HTTP/2 200")) << unsized;
  EXPECT_EQ(unsized.find("content-length"), std::string::npos) << unsized;
}

TEST_P(Http2, RedirectOfABodyAndStatusesWithoutName) {
  struct Case {
    const char* method;
    int status;
    const char* robot_start;  // of the request that follows the redirect
    bool body_kept;
  };
  const Case cases[] = {
      {"POST", 302, "GET /echo/after HTTP/1.1\r\n", false},
      {"PUT", 303, "GET /echo/after HTTP/1.1\r\n", false},
      {"POST", 307, "POST /echo/after HTTP/1.1\r\n", true},
      {"PUT", 308, "PUT /echo/after HTTP/1.1\r\n", true},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.method) + " " + std::to_string(c.status);
    auto output = run_command(
        "curl -s -i --max-time 10 --http2-prior-knowledge -X " + std::string(c.method) +
        " -H 'Content-Type: text/plain' --data-binary 'h2 body' '" +
        url("/redirect-with/" + std::to_string(c.status) + "?to=%2Fecho%2Fafter") + "'");
    EXPECT_TRUE(output.starts_with("HTTP/2 200")) << label << "\n" << output;
    auto robot_saw = relay().robot.last_request();
    EXPECT_TRUE(robot_saw.starts_with(c.robot_start)) << label << "\n" << robot_saw;
    // The redirect rules match the HTTP/1.1 table: 302 and 303 drop the body and become GET, while
    // 307 and 308 keep both method and body.
    if (c.body_kept) {
      EXPECT_TRUE(robot_saw.ends_with("\r\n\r\nh2 body")) << label << "\n" << robot_saw;
    } else {
      for (const char* name : {"content-length", "content-type", "transfer-encoding"})
        EXPECT_EQ(robot_saw.find(name), std::string::npos) << label << " " << name;
      EXPECT_TRUE(robot_saw.ends_with("\r\n\r\n")) << label << "\n" << robot_saw;
    }
  }
  auto teapot =
      run_command("curl -s -i --max-time 10 --http2-prior-knowledge '" + url("/reason/599") + "'");
  // h2 has no reason phrase, so curl's status line ends right after the code and a space.
  EXPECT_TRUE(teapot.starts_with("HTTP/2 599 \r\n")) << teapot;
  EXPECT_TRUE(teapot.ends_with("\r\n\r\nreason")) << teapot;
}

TEST_P(Http2, ConcurrentStreamsOnOneConnection) {
  // httpx over h2 (Debian's python3-h2): one connection, twenty requests at once.
  std::string script =
      "import asyncio, httpx, sys\n"
      "async def main():\n"
      "    async with httpx.AsyncClient(http1=False, http2=True, timeout=10) as c:\n"
      "        rs = await asyncio.gather(*[c.post(sys.argv[1] + '/echo/' + str(i), "
      "content=str(i).encode()) for i in range(20)])\n"
      "        ok = all(r.http_version == 'HTTP/2' and r.status_code == 200 and "
      "r.content.endswith(b'\\r\\n\\r\\n' + str(i).encode()) for i, r in enumerate(rs))\n"
      "        print('ok' if ok else 'bad')\n"
      "asyncio.run(main())\n";
  // The quoted heredoc delimiter stops the shell from expanding anything inside the script. The
  // relay URL is passed as the script's first argument.
  auto output = run_command("/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\" '" +
                            url("") + "' 2>&1");
  // "ok" is printed only if all twenty replies were HTTP/2 200s and each one ended with its own
  // index.
  EXPECT_EQ(output, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(BothClients, Http2,
                         ::testing::Values(ClientPath::direct, ClientPath::libcurl),
                         client_path_name);

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

TEST(Browser, CrossOriginFetchWithCredentialsReadsTheRobotsReply) {
  std::string modules = std::string(VELKOR_SOURCE_DIR) + "/ui/node_modules";
  // The test is skipped, not failed, when node or playwright-core is missing.
  if (run_command("command -v node").empty() ||
      run_command("test -d " + modules + "/playwright-core && echo yes") != "yes\n")
    GTEST_SKIP() << "node or ui/node_modules/playwright-core missing (scripts/setup installs them)";
  auto& relay = RelayProcess::instance();
  relay.set_relay(true, "127.0.0.1");
  auto output = run_command(
      "VELKOR_UI_MODULES=" + modules + " timeout 60 node " + VELKOR_SOURCE_DIR +
      "/tests/server/browser/cors_fetch.mjs http://127.0.0.1:" + std::to_string(relay.port) +
      " 2>&1");
  // The browser script prints JSON. The checks look for the 404 and echo results it reports.
  EXPECT_NE(output.find("\"missing\":{\"status\":404,\"body\":\"status 404\"}"), std::string::npos)
      << output;
  EXPECT_NE(output.find("\"echo\":{\"status\":200,\"body\":\"PUT /echo/browser?x=1 HTTP/1.1"),
            std::string::npos)
      << output;
  // The preflight was answered by the relay itself: the robot saw only the PUTs.
  auto requests = relay.robot.requests();
  for (const auto& request : requests) EXPECT_FALSE(request.starts_with("OPTIONS")) << request;
  auto put = std::find_if(requests.rbegin(), requests.rend(),
                          [](const std::string& r) { return r.starts_with("PUT /echo/browser"); });
  ASSERT_NE(put, requests.rend());
  EXPECT_NE(put->find("X-Custom: yes\r\n"), std::string::npos) << *put;
  EXPECT_NE(put->find("Origin: http://127.0.0.2:"), std::string::npos) << *put;
}

}  // namespace
}  // namespace velkor::testing
