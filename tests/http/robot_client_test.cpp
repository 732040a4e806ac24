// The robot client's two paths, the direct client and libcurl, against the robot stand-in
// on loopback: the robot must see the same bytes from both, and the caller the same
// replies and failures.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/direct_lane.hpp"
#include "http/robot_client.hpp"
#include "robot_standin.hpp"
#include "runtime/task_runtime.hpp"

namespace velkor::http {
namespace {

namespace asio = boost::asio;
using velkor::testing::RobotStandin;

// Both the shared client and every request in these tests run on this executor.
const asio::any_io_executor& first_shard() {
  return runtime::TaskRuntime::global().shards().front();
}

const SharedRobotClient& robot_client() {
  static const SharedRobotClient client = *RobotClient::create({first_shard()});
  return client;
}

// Sends the request from a shard, the way the relay does, on the path asked for.
RobotResult send_over(bool direct, RobotRequest request) {
  // This switch is process-wide, and it is reset to true below so later sends start on the direct
  // path.
  set_direct_client_enabled(direct);
  auto result =
      asio::co_spawn(first_shard(), robot_client()->send(std::move(request)), asio::use_future)
          .get();
  set_direct_client_enabled(true);
  return result;
}

// A reply or failure in one line of text, body included, for comparing the two paths.
std::string described(const RobotResult& result) {
  // Gives "failure", the numeric step, and the description, so the two paths must agree on both.
  if (!result)
    return "failure " + std::to_string(static_cast<int>(result.error().step)) + " " +
           result.error().description;
  // Status, then the reason or "none" in brackets, then " streamed" when a rest is present.
  std::string text = std::to_string(result->status) + " [" + result->reason.value_or("none") + "]" +
                     (result->rest ? " streamed" : "") + "\n";
  // Headers are listed in the order received, so a difference in order counts as a mismatch.
  for (const auto& header : result->headers) text += header.name + ": " + header.value + "\n";
  return text + "\n" + result->body;
}

class RobotClientPaths : public ::testing::Test {
 protected:
  RobotRequest request(std::string method, std::string target, Headers headers = {},
                       std::string body = {}) const {
    return RobotRequest{.method = std::move(method),
                        .url = "http://127.0.0.1:" + std::to_string(robot_.port()) + target,
                        .headers = std::move(headers),
                        .body = std::move(body)};
  }
  RobotStandin robot_;
};

// Each case is sent directly and then through libcurl. After each send, last_request is read
// before the next one overwrites it.
TEST_F(RobotClientPaths, RobotSeesTheSameBytesFromBoth) {
  const std::string large(100000, 'x');
  // The cases cover bodies on GET, missing and explicit lengths, uncommon methods, empty header
  // values, Host given twice in mixed case, chunked encoding with and without a body, and dot
  // segments with a query.
  const RobotRequest cases[] = {
      request("GET", "/echo"),
      request("HEAD", "/echo"),
      request("GET", "/echo", {}, "a body on GET"),
      request("POST", "/echo", {{"Content-Type", "text/plain"}}, "no length given"),
      request("POST", "/echo", {{"Content-Length", "4"}}, "body"),
      request("POST", "/echo"),
      request("PUT", "/echo", {{"Content-Length", "0"}}),
      request("PATCH", "/echo", {}, large),
      request("DELETE", "/echo/1"),
      request("OPTIONS", "/echo", {{"Origin", "http://o"}}),
      request("PURGE", "/echo"),
      request("GET", "/echo", {{"X-Empty", ""}, {"X-Next", "v"}}),
      request("GET", "/echo", {{"X-A", "1"}, {"Host", "robot.test"}, {"host", "second"}}),
      request("GET", "/echo", {{"Host", ""}}),
      request("GET", "/echo", {{"X-A", "1"}, {"Accept", "text/plain"}}),
      request("GET", "/echo", {{"Accept", ""}}),
      request("POST", "/echo", {{"Transfer-Encoding", "chunked"}}, "abcde"),
      request("POST", "/echo", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}),
      request("GET", "/a/../b/./c?x=1&y=%20&z"),
  };
  for (const auto& c : cases) {
    std::string label = c.method + " " + c.url;
    // If the direct lane declined a case, both sends would go through libcurl and the comparison
    // would prove nothing.
    ASSERT_TRUE(DirectLane::takes(c)) << label;
    auto direct = send_over(true, c);
    auto direct_saw = robot_.last_request();
    auto libcurl = send_over(false, c);
    auto libcurl_saw = robot_.last_request();
    EXPECT_EQ(direct_saw, libcurl_saw) << label;
    EXPECT_EQ(described(direct), described(libcurl)) << label;
  }
}

// Every target is tried with three methods, each carrying the body "b", and the two paths' results
// are compared pair by pair.
TEST_F(RobotClientPaths, RepliesAndFailuresAreTheSameFromBoth) {
  const char* targets[] = {
      "/status/404",
      "/status/204",
      "/chunked",
      "/close",
      "/gzip",
      "/cors",
      "/odd-framing",
      "/no-content",
      "/not-modified",
      "/reason/418?text=I%27m+a+teapot",
      "/reason/599",
      "/reason/200?text=a%0Db%01",
      "/redirect/3",
      "/redirect/11",
      "/redirect-ftp",
      "/redirect-with/307?to=%2Fecho%2Fafter",
      "/redirect-with/302?to=http%3A%2F%2Flocalhost%2Fx",
      "/redirect-with/303?to=",
      "/not-http/text",
      "/not-http/bytes",
      "/reset",
      "/big-cut/1000",
      "/drop",
  };
  for (const char* target : targets) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      auto direct = send_over(true, request(method, target, {}, "b"));
      auto libcurl = send_over(false, request(method, target, {}, "b"));
      EXPECT_EQ(described(direct), described(libcurl)) << method << " " << target;
    }
  }
}

// Replies as odd as a robot may send them, in the stand-in's raw bytes.
TEST_F(RobotClientPaths, OddRepliesAreReadTheSameByBoth) {
  // The replies include interim 1xx heads, HTTP/1.0 bodies that run to the close, bare LF line
  // ends, folded headers, conflicting framing, cut-off heads and bodies, malformed lengths,
  // unknown codings and non-HTTP status lines.
  const std::string replies[] = {
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 103 Early\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Made\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.0 200 OK\r\nX-Old: yes\r\n\r\nuntil the end",
      "HTTP/1.1 200 OK\nBare: lf\nContent-Length: 3\n\nabc",
      "HTTP/1.1 200 OK\r\nFolded: one\r\n two\r\n\tthree\r\nContent-Length: 1\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n"
      "3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd",
      "HTTP/1.1 200 OK\r\nContent-Length: nine\r\n\r\nwhatever",
      "HTTP/1.1 200 OK\r\nNo-Colon-Line\r\nX: 1\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 2000 Long\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 302 Found\r\nLocation:  /echo/spaced \r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
      "HTTP/1.1 200 OK\r\nX-Cut: 1",
      "HTTP/1.1 200 OK\r\nX-Whole: 1\r\n",
      "HTTP/1.1 302 Found\r\nLocation: /echo/cut\r\n",
      "HTTP/1.1 20",
      "HTTP/1.1 200 OK",
      "HTT",
      "HTTP/1.1 200 OK\r\nContent-Length: +5x\r\n\r\nabcdef",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc",
      "HTTP/1.1 204 None\r\nContent-Length: nine\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: foo\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: foo, chunked\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n: empty name\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n \r\nContent-Length: 0\r\n\r\n",
      "ICY 200 OK\r\n\r\n",
      "HTTP/1.1 101 Switching\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n",
  };
  // Percent-encodes every byte that is not alphanumeric, for example CR to "%0D" and space to
  // "%20". The buffer of 4 holds "%", two hex digits and the NUL.
  auto encoded = [](std::string_view bytes) {
    std::string text;
    for (unsigned char c : bytes) {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      // Passing an unsigned char keeps isalnum defined for bytes of 0x80 and above.
      text += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    return text;
  };
  for (const auto& reply : replies) {
    for (const char* method : {"GET", "HEAD"}) {
      auto target = "/raw?reply=" + encoded(reply);
      auto direct = send_over(true, request(method, target));
      auto libcurl = send_over(false, request(method, target));
      EXPECT_EQ(described(direct), described(libcurl)) << method << "\n" << reply;
    }
  }
}

// For each variable, the direct lane must decline the request, and the same send_over(true) then
// goes through libcurl.
TEST_F(RobotClientPaths, AProxyVariableLeavesTheRequestToLibcurl) {
  // The stand-in is the proxy too: a request through it names the whole address.
  std::string proxy = "http://127.0.0.1:" + std::to_string(robot_.port());
  auto plain = request("GET", "/echo");
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::setenv(name, proxy.c_str(), 1);
    bool proxied = std::string_view(name) != "HTTP_PROXY";  // libcurl never reads that one
    EXPECT_EQ(DirectLane::takes(plain), !proxied) << name;
    // The variable is unset right after the send, before any ASSERT can end the loop early.
    auto result = send_over(true, plain);
    ::unsetenv(name);
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(robot_.last_request().starts_with("GET " + plain.url + " HTTP/1.1\r\n"), proxied)
        << name << "\n"
        << robot_.last_request();
  }
  // Once all the variables are gone the direct lane takes the request again, so the check reads
  // the environment each time it is called.
  EXPECT_TRUE(DirectLane::takes(plain));
}

// The parameter picks the path: true for the direct client, false for libcurl.
class RobotClientRetry : public ::testing::TestWithParam<bool> {
 protected:
  RobotRequest request(const std::string& target) const {
    return RobotRequest{.method = "GET",
                        .url = "http://127.0.0.1:" + std::to_string(robot_.port()) + target,
                        .headers = {},
                        .body = {}};
  }
  RobotStandin robot_;  // its own port, so no connection of another test is reused
};

// Two connections and two requests show that the second request went out on a new connection and
// reached the robot only once.
TEST_P(RobotClientRetry, AKeptConnectionTheRobotClosedIsRetriedOnceOnAFreshOne) {
  auto first = send_over(GetParam(), request("/then-close"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "closing");
  auto second = send_over(GetParam(), request("/status/200"));
  ASSERT_TRUE(second) << second.error().description;
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(robot_.connections(), 2u);
  EXPECT_EQ(robot_.requests().size(), 2u);
}

// The first /drop is one request on a fresh connection. Then /status/200 is the second. The later
// /drop is the third on the kept connection and the fourth on its single retry, which gives 4.
TEST_P(RobotClientRetry, AFreshConnectionIsNeverRetriedNorAKeptOneTwice) {
  std::string failure =
      "error sending request for url (http://127.0.0.1:" + std::to_string(robot_.port()) + "/drop)";
  auto fresh = send_over(GetParam(), request("/drop"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().step, FailureStep::Execute);
  EXPECT_EQ(fresh.error().description, failure);
  EXPECT_EQ(robot_.requests().size(), 1u);

  ASSERT_TRUE(send_over(GetParam(), request("/status/200")));  // leaves a kept connection
  auto kept = send_over(GetParam(), request("/drop"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().description, failure);
  EXPECT_EQ(robot_.requests().size(), 4u);  // the second /drop once on each connection
}

// Here the direct client is sounder than libcurl, which takes such bytes for the reply.
TEST_F(RobotClientPaths, BytesAKeptConnectionGotUnaskedAreNoReply) {
  // The pause lets the unasked bytes arrive on the kept connection before the next request, which
  // must still get its own 201.
  ASSERT_TRUE(send_over(true, request("GET", "/then-stray")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto next = send_over(true, request("GET", "/status/201"));
  ASSERT_TRUE(next) << next.error().description;
  EXPECT_EQ(next->status, 201u);
}

TEST_P(RobotClientRetry, CancellingTheWaitAbandonsTheRequest) {
  asio::cancellation_signal signal;
  set_direct_client_enabled(GetParam());
  auto pending = asio::co_spawn(first_shard(), robot_client()->send(request("/hang")),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  for (int polls = 0; polls < 500 && robot_.requests().empty(); ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(robot_.requests().size(), 1u);
  // Posted so that the signal is emitted on the shard that runs the operation, not on the test
  // thread.
  asio::post(first_shard(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
  auto result = pending.get();
  // The path is reset before the asserts, so a failure cannot leave libcurl chosen for later
  // tests.
  set_direct_client_enabled(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, FailureStep::Abandoned);
  // The abandoned connection is not reused: the next request opens its own.
  ASSERT_TRUE(send_over(GetParam(), request("/status/200")));
  // Two connections show that the next request opened its own connection.
  EXPECT_EQ(robot_.connections(), 2u);
}

// Names the instances "direct" and "libcurl".
INSTANTIATE_TEST_SUITE_P(BothClients, RobotClientRetry, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "libcurl"; });

}  // namespace
}  // namespace velkor::http
