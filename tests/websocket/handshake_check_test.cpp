// The relay's own checks on the robot's handshake answer, and the Host it sends.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include "websocket/robot_handshake.hpp"

namespace velkor::websocket {
namespace {

namespace http = boost::beast::http;

// One answer to check: its status, the headers inserted in order, and whether
// is_strict_handshake_answer should accept it; what names the case in failure messages.
struct AnswerCase {
  const char* what;
  unsigned status;
  std::vector<std::pair<http::field, std::string>> headers;
  bool accepted;
};

TEST(StrictHandshakeAnswer, WholeValuesNoSubprotocolVisibleAscii) {
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // The cases show whole-value matching: differences of case alone are accepted, but a second
  // token in Connection or Upgrade, an extra sub-protocol, non-ASCII bytes, a missing header or a
  // status other than 101 are each refused.
  const std::vector<AnswerCase> cases = {
      {"plain answer",
       101,
       {{http::field::connection, "Upgrade"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_accept, accept}},
       true},
      {"case of the values ignored",
       101,
       {{http::field::connection, "uPgRaDe"},
        {http::field::upgrade, "WebSocket"},
        {http::field::sec_websocket_accept, accept}},
       true},
      {"Connection lists other tokens",
       101,
       {{http::field::connection, "Upgrade, keep-alive"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_accept, accept}},
       false},
      {"no Connection",
       101,
       {{http::field::upgrade, "websocket"}, {http::field::sec_websocket_accept, accept}},
       false},
      {"Upgrade with a second token",
       101,
       {{http::field::connection, "upgrade"},
        {http::field::upgrade, "websocket, h2c"},
        {http::field::sec_websocket_accept, accept}},
       false},
      {"a sub-protocol nobody asked for",
       101,
       {{http::field::connection, "upgrade"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_accept, accept},
        {http::field::sec_websocket_protocol, "chat"}},
       false},
      {"non-ASCII in Connection",
       101,
       {{http::field::connection, "upgrade\xc3\xa9"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_accept, accept}},
       false},
      {"no accept key",
       101,
       {{http::field::connection, "upgrade"}, {http::field::upgrade, "websocket"}},
       false},
      {"status 200",
       200,
       {{http::field::connection, "upgrade"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_accept, accept}},
       false},
  };
  // Each case builds a fresh response, so no header carries over from one case into the next.
  for (const auto& c : cases) {
    boost::beast::websocket::response_type answer;
    answer.result(c.status);
    for (const auto& [name, value] : c.headers) answer.insert(name, value);
    EXPECT_EQ(is_strict_handshake_answer(answer), c.accepted) << c.what;
  }
}

// host_header leaves the port out only when it is 80, and brackets an IPv6 address whether or not
// a port follows.
TEST(RobotHost, PortOnlyWhenNotEightyAndIpv6InBrackets) {
  auto v4 = *net::parse_ip("192.168.1.20");
  auto v6 = *net::parse_ip("fd00::20");
  EXPECT_EQ(host_header({v4, 80, "/"}), "192.168.1.20");
  EXPECT_EQ(host_header({v4, 8080, "/"}), "192.168.1.20:8080");
  EXPECT_EQ(host_header({v6, 80, "/"}), "[fd00::20]");
  EXPECT_EQ(host_header({v6, 9000, "/"}), "[fd00::20]:9000");
}

}  // namespace
}  // namespace velkor::websocket
