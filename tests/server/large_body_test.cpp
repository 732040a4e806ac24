// Bodies past the whole-body limit (lowered here so that small bodies cross it) and the
// framing the relay gives every reply: a real client, the real server on loopback, the
// robot stand-in.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "events/event.hpp"
#include "http/robot_client.hpp"
#include "server_fixture.hpp"

namespace velkor::testing {
namespace {

using events::Event;

constexpr std::size_t TEST_LIMIT = 64 * 1024;

class LargeBodies : public OverBothClients {
 protected:
  void SetUp() override {
    OverBothClients::SetUp();
    http::set_whole_body_limit(TEST_LIMIT);
    relay().set_relay(true, "127.0.0.1");
    relay().take_events();
  }
  void TearDown() override {
    http::set_whole_body_limit(http::WHOLE_BODY_LIMIT);
    OverBothClients::TearDown();
  }
  static RelayProcess& relay() { return RelayProcess::instance(); }
  static std::uint16_t port() { return relay().port; }
  static std::string body_read_text(const std::string& path) {
    return "Please verify your internet connection and its stability. Connection error.  : "
           "error decoding response body for url (http://127.0.0.1:" +
           std::to_string(relay().robot.port()) + path + ")";
  }
};

struct H2Fetch {
  std::string status_and_ending;
  std::string body;
};

// One GET over HTTP/2 with the Python h2 client.
// `mode`: as h2_fetch.py takes it ("slow", "put:N", "put-sized:N").
H2Fetch fetch_over_h2(std::uint16_t port, const std::string& path, const std::string& mode = "") {
  auto out =
      std::filesystem::temp_directory_path() / ("velkor_h2_body_" + std::to_string(::getpid()));
  auto command = std::string("timeout 60 /usr/bin/python3 ") + VELKOR_TEST_SCRIPTS +
                 "/h2_fetch.py " + std::to_string(port) + " " + path + " " + out.string() + " " +
                 mode;
  H2Fetch fetched;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, pipe)) fetched.status_and_ending += line;
    ::pclose(pipe);
  }
  std::ifstream file(out, std::ios::binary);
  fetched.body.assign(std::istreambuf_iterator<char>(file), {});
  std::filesystem::remove(out);
  return fetched;
}

TEST_P(LargeBodies, RepliesPastTheLimitAreStreamedWholeOnAKeptConnection) {
  struct Case {
    std::size_t size;
    bool streamed;
  };
  RawClient client(port());
  for (auto [size, streamed] :
       {Case{TEST_LIMIT, false}, Case{TEST_LIMIT + 1, true}, Case{3 * 1024 * 1024 + 17, true}}) {
    client.send("GET /big/" + std::to_string(size) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("X-Robot"), "big");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply->count("Content-Length"), streamed ? 0u : 1u) << size;
    EXPECT_EQ(reply->header("Transfer-Encoding"),
              streamed ? std::optional<std::string>("chunked") : std::nullopt);
    EXPECT_TRUE(reply->body == standin_pattern(0, size)) << size;
  }
  client.send("GET /status/201 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto after = client.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 201u);
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_P(LargeBodies, StreamedReplyBrokenOffEndsTheConnectionAndRaisesTheEvent) {
  RawClient client(port());
  client.send("GET /big-cut/300000 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(client.read_reply());  // the connection ends with no last chunk
  EXPECT_EQ(relay().take_events(),
            std::vector<Event>{Event::error("http-body-read", body_read_text("/big-cut/300000"))});
  // Below the limit the same break is still the 503 error reply.
  auto small = exchange(port(), simple_request("GET", "/big-cut/1000"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 503u);
  EXPECT_EQ(small->body, body_read_text("/big-cut/1000"));
}

TEST_P(LargeBodies, Http2StreamsBodiesPastTheLimitAndResetsOnABreak) {
  auto whole = fetch_over_h2(port(), "/big/2000000", "slow");
  EXPECT_EQ(whole.status_and_ending, "200 end\n");
  EXPECT_TRUE(whole.body == standin_pattern(0, 2000000)) << whole.body.size();
  EXPECT_TRUE(relay().take_events().empty());

  auto broken = fetch_over_h2(port(), "/big-cut/300000");
  EXPECT_EQ(broken.status_and_ending, "200 reset\n");
  EXPECT_LT(broken.body.size(), 600000u);
  EXPECT_EQ(relay().take_events(),
            std::vector<Event>{Event::error("http-body-read", body_read_text("/big-cut/300000"))});
}

TEST_P(LargeBodies, ClientLeavingAStreamedReplyDropsTheRobotTransfer) {
  // A client that reads nothing and leaves: the robot's connection is closed, so a reply
  // that never ends does not keep it busy. Ten rounds would pile up ten live transfers.
  // libcurl closes those connections without its close callback, and their descriptor
  // numbers come round again: every lane of the robot client must still connect afterwards.
  for (int cycle = 0; cycle < 4; ++cycle) {
    for (int round = 0; round < 10; ++round) {
      RawClient client(port());
      client.send("GET /big/1000000000 HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(client.connected());
    }
    for (int i = 0; i < 16; ++i) {
      auto reply = exchange(port(), simple_request("GET", "/status/200"));
      ASSERT_TRUE(reply) << cycle << "/" << i;
      ASSERT_EQ(reply->status, 200u) << cycle << "/" << i << ": " << reply->body;
    }
  }
}

// The body of a chunked message as the robot stand-in recorded it, its chunks joined.
std::optional<std::string> dechunk(std::string_view chunks) {
  std::string body;
  for (;;) {
    auto line_end = chunks.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    auto size = std::stoul(std::string(chunks.substr(0, line_end)), nullptr, 16);
    chunks.remove_prefix(line_end + 2);
    if (size == 0) return chunks == "\r\n" ? std::optional(body) : std::nullopt;
    if (chunks.size() < size + 2) return std::nullopt;
    body += chunks.substr(0, size);
    chunks.remove_prefix(size + 2);
  }
}

TEST_P(LargeBodies, UploadsPastTheLimitReachTheRobotWithTheirFraming) {
  const auto body = standin_pattern(7, 1000000);
  RawClient client(port());
  client.send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 100000) client.send(body.substr(at, 100000));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  auto robot_saw = relay().robot.last_request();
  auto head_end = robot_saw.find("\r\n\r\n") + 4;
  auto robot_head = robot_saw.substr(0, head_end);
  EXPECT_TRUE(robot_head.starts_with("PUT /upload HTTP/1.1\r\n")) << robot_head;
  EXPECT_NE(robot_head.find("Content-Length: 1000000\r\n"), std::string::npos) << robot_head;
  EXPECT_EQ(robot_head.find("Transfer-Encoding"), std::string::npos) << robot_head;
  EXPECT_TRUE(robot_saw.substr(head_end) == body);

  // Chunked on the same connection: chunked to the robot, the same bytes once joined.
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 30000) {
    auto piece = body.substr(at, 30000);
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    chunked += size_line + piece + "\r\n";
  }
  client.send("POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
              "0\r\n\r\n");
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  robot_saw = relay().robot.last_request();
  head_end = robot_saw.find("\r\n\r\n") + 4;
  robot_head = robot_saw.substr(0, head_end);
  EXPECT_NE(robot_head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << robot_head;
  EXPECT_EQ(robot_head.find("Content-Length"), std::string::npos) << robot_head;
  auto joined = dechunk(std::string_view(robot_saw).substr(head_end));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined == body);

  // A streamed body cannot be sent twice: its redirect goes to the client as it came.
  client.send("PUT /redirect/1 HTTP/1.1\r\nHost: h\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302u);
  EXPECT_EQ(reply->header("Location"), "/redirect/0");
  EXPECT_TRUE(relay().robot.last_request().ends_with("\r\n\r\n" + body));
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_P(LargeBodies, Http2UploadsPastTheLimitReachTheRobotWithTheirFraming) {
  const auto body = standin_pattern(0, 300000);
  struct Case {
    std::string mode;
    std::string framing;  // what the robot's head must hold, in lower case
  };
  // Without a length, the body's size is known only at its end: it goes out chunked.
  for (const auto& [mode, framing] : {Case{"put-sized:300000", "content-length: 300000\r\n"},
                                      Case{"put:300000", "transfer-encoding: chunked\r\n"}}) {
    auto fetched = fetch_over_h2(port(), "/upload", mode);
    EXPECT_EQ(fetched.status_and_ending, "200 end\n") << mode;
    auto robot_saw = relay().robot.last_request();
    auto head_end = robot_saw.find("\r\n\r\n") + 4;
    auto robot_head = robot_saw.substr(0, head_end);
    ASSERT_TRUE(robot_head.starts_with("PUT /upload HTTP/1.1\r\n")) << robot_head;
    for (char& c : robot_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(robot_head.find(framing), std::string::npos) << robot_head;
    auto sent = std::string_view(robot_saw).substr(head_end);
    auto joined =
        framing.starts_with("transfer") ? dechunk(sent) : std::optional<std::string>(sent);
    ASSERT_TRUE(joined) << mode;
    EXPECT_TRUE(*joined == body) << mode;
  }
  EXPECT_TRUE(relay().take_events().empty());
}

TEST_P(LargeBodies, UploadBrokenOffNeverReachesTheRobotAsWhole) {
  auto before = relay().robot.requests().size();
  {
    RawClient client(port());
    client.send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
                standin_pattern(0, 300000));
  }
  auto reply = exchange(port(), simple_request("GET", "/status/200"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  auto requests = relay().robot.requests();
  ASSERT_EQ(requests.size(), before + 1);  // only the probe: the cut upload never completed
  EXPECT_TRUE(requests.back().starts_with("GET /status/200"));
}

TEST_P(LargeBodies, RelayFramesEveryReplyItself) {
  RawClient client(port());
  client.send("GET /odd-framing HTTP/1.1\r\nHost: h\r\n\r\n");
  auto odd = client.read_reply();
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->body, "identity body");
  EXPECT_EQ(odd->header("Content-Length"), "13");
  EXPECT_EQ(odd->header("X-Kept"), "yes");
  for (auto name : {"Transfer-Encoding", "Connection", "X-Hop", "Keep-Alive", "Trailer", "X-Bare"})
    EXPECT_EQ(odd->count(name), 0u) << name << "\n" << odd->raw;

  for (auto path : {"/no-content", "/not-modified"}) {
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto empty = client.read_reply();
    ASSERT_TRUE(empty) << path;
    EXPECT_EQ(empty->count("Content-Length"), 0u) << path;
    EXPECT_EQ(empty->header("X-Robot"), "yes");
    EXPECT_TRUE(empty->body.empty());
  }
  // Every reply ended where it said: the next one on the connection parses cleanly.
  client.send("GET /status/201 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto after = client.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 201u);
  EXPECT_EQ(after->body, "status 201");
}

INSTANTIATE_TEST_SUITE_P(BothClients, LargeBodies,
                         ::testing::Values(ClientPath::direct, ClientPath::libcurl),
                         client_path_name);

}  // namespace
}  // namespace velkor::testing
