// The HTTP connections' time limits, lowered to about a second: a head that does not come
// and an idle connection end, on HTTP/1.1 and HTTP/2; a request waiting for a slow robot,
// a status socket and a relay are never cut off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "server/time_limits.hpp"
#include "server_fixture.hpp"
#include "socket_harness.hpp"
#include "ws_standin.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto HEAD_LIMIT = 1000ms;
constexpr auto IDLE_LIMIT = 1200ms;
// Longer than either limit.
constexpr auto PAST_THE_LIMITS = 2500ms;

// A plain loopback connection whose reads wait at most ten seconds, several times every
// limit, and that tells the relay's end of the stream from its own wait running out.
class PlainConnection {
 public:
  explicit PlainConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PlainConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the relay ends the connection; false when the wait ran out first.
  bool read_until_end() {
    char chunk[4096];
    for (;;) {
      auto size = ::recv(fd_, chunk, sizeof chunk, 0);
      if (size > 0) {
        received_.append(chunk, static_cast<std::size_t>(size));
        continue;
      }
      return size == 0 || errno == ECONNRESET;
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class TimeLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server::set_http_time_limits({.request_head = HEAD_LIMIT, .idle_connection = IDLE_LIMIT});
  }
  void SetUp() override {
    relay_ = &RelayProcess::instance();
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(relay_->robot.port()).c_str(), 1);
    relay_->set_relay(true, "127.0.0.1");
  }
  std::uint16_t port() const { return relay_->port; }
  RelayProcess* relay_ = nullptr;
};

// Nothing, or a head that stops halfway: the connection is closed once the head limit is
// over.
TEST_F(TimeLimits, HeadThatDoesNotComeIsClosed) {
  for (std::string sent : {"", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "}) {
    SCOPED_TRACE(sent);
    PlainConnection client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(sent));
    EXPECT_TRUE(client.read_until_end());
    EXPECT_EQ(client.received(), "");
  }
}

// A kept-alive connection answers while used, each request giving it the whole idle limit
// anew, and closes once idle past the limit. The third request comes after the limit that
// the first reply started, but within the one the second started.
TEST_F(TimeLimits, IdleKeepAliveConnectionIsClosed) {
  PlainConnection client(port());
  ASSERT_TRUE(client.connected());
  const std::string request = "GET /status/200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr auto LESS_THAN_THE_LIMIT = IDLE_LIMIT * 6 / 10;
  ASSERT_TRUE(client.send(request));
  std::this_thread::sleep_for(LESS_THAN_THE_LIMIT);
  ASSERT_TRUE(client.send(request));
  std::this_thread::sleep_for(LESS_THAN_THE_LIMIT);
  ASSERT_TRUE(client.send(request));
  EXPECT_TRUE(client.read_until_end());
  EXPECT_EQ(count_of(client.received(), "HTTP/1.1 200 "), 3u) << client.received();
}

// The robot takes longer than both limits: the request still gets its reply, and the
// connection serves the next one.
TEST_F(TimeLimits, RequestWaitingForTheRobotIsNotCutOff) {
  RawClient client(port(), 10s);
  client.send("GET /slow/" + std::to_string(PAST_THE_LIMITS.count()) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "late");
  client.send("GET /status/204 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto next = client.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 204u);
}

// The HTTP/2 preface and settings, then nothing: the relay sends GOAWAY and closes.
TEST_F(TimeLimits, IdleHttp2ConnectionGetsGoaway) {
  PlainConnection client(port());
  ASSERT_TRUE(client.connected());
  std::string opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  opening += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // empty SETTINGS
  ASSERT_TRUE(client.send(opening));
  EXPECT_TRUE(client.read_until_end());
  const auto& received = client.received();
  bool goaway = false;
  for (std::size_t at = 0; at + 9 <= received.size();) {
    auto length = (std::size_t(std::uint8_t(received[at])) << 16) |
                  (std::size_t(std::uint8_t(received[at + 1])) << 8) |
                  std::size_t(std::uint8_t(received[at + 2]));
    goaway = goaway || received[at + 3] == 0x7;
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

// Neither kind of WebSocket has a time limit: both still carry messages after an idle time
// longer than every limit.
TEST_F(TimeLimits, IdleStatusSocketAndRelayStayOpen) {
  static WsStandin* ws_robot = new WsStandin();
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(ws_robot->port()).c_str(), 1);

  TestClient status;
  ASSERT_TRUE(status.connect(port(), "/proxy/status"));
  ASSERT_TRUE(status.read_text());
  TestClient relay;
  ASSERT_TRUE(relay.connect(port(), "/motion"));
  relay.send_text("before");
  ASSERT_EQ(relay.read_text(), "before");

  std::this_thread::sleep_for(PAST_THE_LIMITS);

  relay.send_text("after");
  EXPECT_EQ(relay.read_text(), "after");
  status.send_text("hello");
  auto answer = status.read_text();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("unprocessable-command"), std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
