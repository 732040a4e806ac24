// Every kind of HTTP/1.1 reply the relay writes, byte for byte as a client reads it off the
// socket: the status line, every header in its order and form, the body, and whether the
// connection stays open after it. The real relay, the robot stand-in behind it. Then the
// reply writer alone against Beast's serializer, for the forms no robot reply reaches.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "server/reply_bytes.hpp"
#include "server_fixture.hpp"

namespace velkor::testing {
namespace {

// These are the CORS headers expected when the request has no Origin. In the expected replies they
// follow the robot's own headers and come before any Content-Length the relay adds.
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
  // The relay process is shared by every test. One test switches the relay off partway through, so
  // both SetUp and TearDown switch it back on, and TearDown also drains the events left behind.
  void SetUp() override { relay().set_relay(true, "127.0.0.1"); }
  void TearDown() override {
    relay().set_relay(true, "127.0.0.1");
    relay().take_events();
  }
  static RelayProcess& relay() { return RelayProcess::instance(); }
};

// One scenario: the raw request, every byte of the expected reply, and whether the connection
// should take another request afterwards.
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
  // A HEAD request is read as bodiless, so the reply's Content-Length does not make read_reply
  // wait for a body that never comes.
  auto reply = client.read_reply(c.request.starts_with("HEAD "));
  ASSERT_TRUE(reply) << c.name;
  EXPECT_EQ(reply->raw, c.reply) << c.name;
  if (c.stays_open) {
    // The follow-up asks for Connection: close, so the closed_by_peer check below must hold in
    // both branches.
    client.send("GET /status/201 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto next = client.read_reply();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->status, 201u) << c.name;
  }
  // Bytes past the expected reply also fail this check, not only a connection left open.
  EXPECT_TRUE(client.closed_by_peer()) << c.name;
}

TEST_F(ReplyBytes, ForwardedRepliesKeepTheRobotsStatusLineAndHeaders) {
  // The robot's status line, phrase and headers pass through in order, with CORS appended after
  // them and the robot's own CORS headers dropped. A chunked robot body is reframed with a
  // Content-Length of 12, the length of "hello, robot". A HEAD reply keeps the robot's
  // Content-Length of 10 and adds none. HTTP/1.0 clients and Connection: close end the connection.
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
  // These cases are not run through expect_reply. The 100 Continue case leaves the relay waiting
  // for the 2 announced body bytes, so no close is checked. The preflight carries CORS, while the
  // proxy path's 404 carries none.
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

  // With the relay switched off, refusals come from the gate. The text refusal's Content-Length of
  // 70 is exactly the length of its message.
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
    // A 204 to this preflight shows that the gate's refusal left the connection open for the next
    // request.
    client.send("OPTIONS /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto next = client.read_reply();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->status, 204u) << c.name;
  }
}

TEST_F(ReplyBytes, RefusalsCloseTheConnection) {
  // Each refusal here must close the connection. An HTTP/1.0 refusal has no Connection header. The
  // 431 request carries an Origin and gets CORS_PAGE; the 414 request has none and gets CORS_ANY.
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

  // An Origin longer than 64 KiB is echoed in the refusal like any other: it once made the
  // connection end without a reply.
  RawClient client(relay().port);
  // The Origin is 66000 characters plus its scheme, more than 64 KiB (65536). The reply must still
  // be a complete 431, followed by the close.
  client.send("GET /x HTTP/1.1\r\nHost: h\r\nOrigin: http://" + std::string(66000, 'o') +
              "\r\nX-After: 1\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431u);
  EXPECT_TRUE(client.closed_by_peer());
}

// The relay's reply writer against Beast's serializer, which wrote every reply before it:
// the same bytes for heads and bodies Beast takes. (Beast itself refuses a header value
// over 64 KiB; the writer passes it on.)
std::string beast_bytes(http::Response reply, unsigned version, bool head_only) {
  namespace bhttp = boost::beast::http;
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(reply.status);
  // An absent reason lets Beast fill in the standard phrase. An empty one is set nowhere here and
  // is cut out after serialising instead.
  if (reply.reason && !reply.reason->empty()) out.reason(*reply.reason);
  for (const auto& header : reply.headers) out.insert(header.name, header.value);
  // A chunked reply loses its Content-Length, as the relay's writer drops it in that case.
  if (out.chunked()) out.erase(bhttp::field::content_length);
  out.body() = reply.body;
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  // Splitting lets the loop stop once the head is serialised, which is how HEAD replies are
  // produced.
  serializer.split(head_only);
  std::string bytes;
  boost::system::error_code error;
  while (!error && !(head_only ? serializer.is_header_done() : serializer.is_done())) {
    // Each piece is appended and then consumed, so the next call to next moves forward instead of
    // yielding the same buffers again.
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      bytes += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  // Removes whatever phrase Beast wrote when the reply's phrase is empty. "HTTP/1.1 418 " is 13
  // characters, so erasing from 13 up to the first CRLF leaves "HTTP/1.1 418 \r\n".
  if (reply.reason && reply.reason->empty()) bytes.erase(13, bytes.find("\r\n") - 13);
  return bytes;
}

// Every case runs under HTTP/1.0 and 1.1, as a full reply and as head only: forty comparisons in
// all.
TEST(ReplyWriter, WritesWhatBeastWrote) {
  using http::Header;
  const struct {
    const char* name;
    http::Response reply;
  } cases[] = {
      {"standard phrase", {.status = 200, .headers = {{"Content-Length", "2"}}, .body = "ok"}},
      {"unknown status, no phrase", {.status = 599, .headers = {}, .body = {}}},
      {"robot's phrase", {.status = 404, .headers = {}, .body = "x", .reason = "Gone Fishing"}},
      {"robot sent no phrase", {.status = 418, .headers = {}, .body = "x", .reason = ""}},
      {"repeated names go together",
       {.status = 200,
        .headers = {{"Set-Cookie", "a=1"},
                    {"X-One", "1"},
                    {"set-cookie", "b=2"},
                    {"X-Two", "2"},
                    {"SET-COOKIE", "c=3"},
                    {"x-one", "again"}},
        .body = {}}},
      {"values lose outer blanks, names keep their spelling",
       {.status = 200,
        .headers = {{"x-LoWeR", " \tpadded\t "}, {"X-Empty", ""}, {"X-Blank", "   "}},
        .body = {}}},
      {"chunked body, length dropped",
       {.status = 200,
        .headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip, chunked"}},
        .body = "hello"}},
      {"chunked named second only",
       {.status = 200,
        .headers = {{"Transfer-Encoding", "gzip"},
                    {"Transfer-Encoding", "chunked"},
                    {"Content-Length", "2"}},
        .body = "ab"}},
      {"informational", {.status = 100, .headers = {}, .body = {}}},
      {"body past the copy limit",
       {.status = 200, .headers = {{"Content-Length", "70000"}}, .body = std::string(70000, 'b')}},
  };
  for (const auto& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool head_only : {false, true}) {
        // The prefix shows that the writer appends without touching bytes already there. The
        // writer may return part of the reply instead of appending it, so the test joins the two
        // before comparing them with Beast's bytes.
        std::string bytes = "left as it was|";
        auto rest = server::append_reply_bytes(bytes, c.reply, version, head_only);
        bytes += rest;
        EXPECT_EQ(bytes, "left as it was|" + beast_bytes(c.reply, version, head_only))
            << c.name << ", version " << version << (head_only ? ", head only" : "");
      }
    }
  }
  // Beast wrote an empty chunked body as an empty chunk and then the last one: a second end
  // that the client would read as the start of the next reply. The last chunk alone ends it.
  std::string empty_chunked;
  // The return value is dropped here, so with an empty body the whole reply must land in the
  // string itself.
  server::append_reply_bytes(
      empty_chunked, {.status = 200, .headers = {{"Transfer-Encoding", "chunked"}}, .body = {}}, 11,
      false);
  EXPECT_EQ(empty_chunked, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
}

TEST(ReplyWriter, KeepAliveFollowsTheReplysConnectionHeader) {
  using H = http::Headers;
  // Without a Connection header, 1.1 keeps the connection and 1.0 does not. A close token anywhere
  // in the list, in any case, ends it. "x-closed" is not that token. A padded keep-alive keeps a
  // 1.0 connection, and upgrade alone does not.
  EXPECT_TRUE(server::reply_keeps_alive(H{}, 11));
  EXPECT_FALSE(server::reply_keeps_alive(H{}, 10));
  EXPECT_FALSE(server::reply_keeps_alive(H{{"connection", "Upgrade, CLOSE"}}, 11));
  EXPECT_TRUE(server::reply_keeps_alive(H{{"Connection", "x-closed"}}, 11));
  EXPECT_TRUE(server::reply_keeps_alive(H{{"Connection", " keep-alive "}}, 10));
  EXPECT_FALSE(server::reply_keeps_alive(H{{"Connection", "upgrade"}}, 10));
}

}  // namespace
}  // namespace velkor::testing
