// Every kind of HTTP/1.1 reply the relay writes, byte for byte as a client reads it off the
// socket: the status line, every header in its order and form, the body, and whether the
// connection stays open after it. The real relay, the robot stand-in behind it.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.hpp"

namespace velkor::testing {
namespace {

constexpr const char* CORS_ANY =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Accept, Accept-Language, Content-Language, Content-Type, "
    "Authorization\r\n"
    "Access-Control-Max-Age: 86400\r\n";

constexpr const char* CORS_PAGE =
    "Access-Control-Allow-Origin: http://page.test\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Vary: Origin\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: X-A\r\n"
    "Access-Control-Max-Age: 86400\r\n";

class ReplyBytes : public ::testing::Test {
 protected:
  void SetUp() override { relay().set_relay(true, "127.0.0.1"); }
  void TearDown() override {
    relay().set_relay(true, "127.0.0.1");
    relay().take_events();
  }
  static RelayProcess& relay() { return RelayProcess::instance(); }
};

struct Case {
  const char* name;
  std::string request;
  std::string reply;  // every byte the client reads
  bool stays_open;    // the connection takes a next request after the reply
};

// Sends the request, reads exactly the reply's length, then checks that nothing more came and
// whether the connection still answers.
void expect_reply(const Case& c) {
  RawClient client(RelayProcess::instance().port);
  client.send(c.request);
  auto reply = client.read_reply(c.request.starts_with("HEAD "));
  ASSERT_TRUE(reply) << c.name;
  EXPECT_EQ(reply->raw, c.reply) << c.name;
  if (c.stays_open) {
    client.send("GET /status/201 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto next = client.read_reply();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->status, 201u) << c.name;
  }
  EXPECT_TRUE(client.closed_by_peer()) << c.name;
}

TEST_F(ReplyBytes, ForwardedRepliesKeepTheRobotsStatusLineAndHeaders) {
  const Case cases[] = {
      {"reason phrase passed on",
       "GET /reason/418?text=I%27m+a+teapot HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       std::string("HTTP/1.1 418 I'm a teapot\r\n") + CORS_ANY + "Content-Length: 6\r\n\r\nreason",
       false},
      {"empty phrase stays empty", "GET /reason/418 HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 418 \r\n") + CORS_ANY + "Content-Length: 6\r\n\r\nreason", true},
      {"empty phrase on a known status",
       "GET /reason/200 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       std::string("HTTP/1.1 200 \r\n") + CORS_ANY + "Content-Length: 6\r\n\r\nreason", false},
      {"empty phrase on an unknown status",
       "GET /reason/599 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       std::string("HTTP/1.1 599 \r\n") + CORS_ANY + "Content-Length: 6\r\n\r\nreason", false},
      {"origin echoed",
       "GET /status/404 HTTP/1.1\r\nHost: h\r\nOrigin: http://page.test\r\n"
       "Access-Control-Request-Headers: X-A\r\n\r\n",
       std::string("HTTP/1.1 404 Standin\r\nX-Robot: yes\r\n") + CORS_PAGE +
           "Content-Length: 10\r\n\r\nstatus 404",
       true},
      {"robot's own CORS replaced", "GET /cors HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 Standin\r\nVary: Accept-Encoding\r\nAccess-Control-Allow-Credentials: "
       "true\r\n" +
           std::string(CORS_ANY) + "Content-Length: 4\r\n\r\ncors",
       false},
      {"HEAD keeps the robot's length and adds none",
       "HEAD /status/200 HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 200 Standin\r\nX-Robot: yes\r\nContent-Length: 10\r\n") + CORS_ANY +
           "\r\n",
       true},
      {"HEAD of a chunked reply", "HEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") + CORS_ANY + "\r\n", true},
      {"HEAD of a reply without length", "HEAD /close HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\n") + CORS_ANY + "\r\n", true},
      {"204 has no length", "GET /no-content HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 204 Standin\r\nX-Robot: yes\r\n") + CORS_ANY + "\r\n", true},
      {"304 has no length", "GET /not-modified HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 304 Standin\r\nX-Robot: yes\r\n") + CORS_ANY + "\r\n", true},
      {"chunked robot reply framed with a length", "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\n") + CORS_ANY + "Content-Length: 12\r\n\r\nhello, robot",
       true},
      {"HTTP/1.0 client", "GET /status/200 HTTP/1.0\r\n\r\n",
       std::string("HTTP/1.0 200 Standin\r\nX-Robot: yes\r\n") + CORS_ANY +
           "Content-Length: 10\r\n\r\nstatus 200",
       false},
      // No Connection header is added either way: HTTP/1.0 keep-alive is not kept.
      {"HTTP/1.0 client asking for keep-alive",
       "GET /status/200 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       std::string("HTTP/1.0 200 Standin\r\nX-Robot: yes\r\n") + CORS_ANY +
           "Content-Length: 10\r\n\r\nstatus 200",
       false},
      {"HTTP/1.1 client closing",
       "GET /status/200 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       std::string("HTTP/1.1 200 Standin\r\nX-Robot: yes\r\n") + CORS_ANY +
           "Content-Length: 10\r\n\r\nstatus 200",
       false},
  };
  for (const auto& c : cases) expect_reply(c);
}

TEST_F(ReplyBytes, RepliesOfTheRelayItself) {
  const Case cases[] = {
      {"preflight",
       "OPTIONS /x HTTP/1.1\r\nHost: h\r\nOrigin: http://page.test\r\n"
       "Access-Control-Request-Headers: X-A\r\n\r\n",
       std::string("HTTP/1.1 204 No Content\r\n") + CORS_PAGE + "\r\n", true},
      {"proxy path", "GET /proxy/nothing HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true},
      {"expect 100-continue",
       "POST /status/200 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawClient client(relay().port);
    client.send(c.request);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->raw, c.reply) << c.name;
  }

  relay().set_relay(false, "127.0.0.1");
  const Case gate_closed[] = {
      {"gate refusal",
       "GET /status/200 HTTP/1.1\r\nHost: h\r\nOrigin: http://page.test\r\n"
       "Access-Control-Request-Headers: X-A\r\n\r\n",
       std::string("HTTP/1.1 404 Not Found\r\n") + CORS_PAGE +
           "Content-Length: 70\r\n\r\n"
           "Proxy is not activated, please activate the proxy. : no error captured",
       true},
      {"WebSocket relay refused by the gate",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : gate_closed) {
    RawClient client(relay().port);
    client.send(c.request);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->raw, c.reply) << c.name;
    client.send("OPTIONS /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto next = client.read_reply();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->status, 204u) << c.name;
  }
}

TEST_F(ReplyBytes, RefusalsCloseTheConnection) {
  const Case cases[] = {
      {"bad target", "GET x/y HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"bad target from HTTP/1.0", "GET x/y HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false},
      {"two hosts", "GET /x HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"head too large",
       "GET /x HTTP/1.1\r\nHost: h\r\nOrigin: http://page.test\r\n"
       "Access-Control-Request-Headers: X-A\r\nCookie: " +
           std::string(70 * 1024, 'c') + "\r\n\r\n",
       std::string("HTTP/1.1 431 Request Header Fields Too Large\r\n") + CORS_PAGE +
           "Connection: close\r\nContent-Length: 0\r\n\r\n",
       false},
      {"request line too long", "GET /" + std::string(70 * 1024, 't') + " HTTP/1.1\r\n\r\n",
       std::string("HTTP/1.1 414 URI Too Long\r\n") + CORS_ANY +
           "Connection: close\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) expect_reply(c);
}

}  // namespace
}  // namespace velkor::testing
