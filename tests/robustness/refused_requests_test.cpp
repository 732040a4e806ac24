// Requests whose host or body framing is ambiguous are refused with 400 and a close (or,
// where the parser itself refuses them, a close), and never reach the robot: it could read
// them differently from us.
#include <gtest/gtest.h>

#include <string>

#include "relay_harness.hpp"

namespace velkor::fuzz {
namespace {

bool robot_saw(const std::string& marker) {
  for (const auto& request : RelayHarness::instance().robot_requests())
    if (request.find(marker) != std::string::npos) return true;
  return false;
}

TEST(RefusedRequests, AmbiguousHostOrFramingIsRefusedAndNotForwarded) {
  const std::string chunk = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"no_host", ""},
      {"two_hosts", "Host: a.test\r\nHost: b.test\r\n"},
      {"host_list", "Host: a.test, b.test\r\n"},
      {"host_space", "Host: a b\r\n"},
      {"host_user", "Host: user@a.test\r\n"},
      {"host_bad_port", "Host: a.test:8x\r\n"},
      {"length_and_chunked", "Host: r\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip_only", "Host: r\r\nTransfer-Encoding: gzip\r\n"},
      {"chunked_twice", "Host: r\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"two_codings", "Host: r\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"identity", "Host: r\r\nTransfer-Encoding: identity\r\n"},
  };
  for (const auto& c : cases) {
    std::string marker = std::string("/refused/") + c.name;
    std::string head = "POST " + marker + " HTTP/1.1\r\n" + c.head + "Connection: close";
    auto answer = RelayHarness::instance().exchange(head + chunk, std::chrono::seconds(5));
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 ")) << c.name << ": " << answer;
    EXPECT_FALSE(robot_saw(marker)) << c.name;
  }
  // The same requests, well framed, are forwarded.
  auto good = RelayHarness::instance().exchange(
      "POST /refused/good HTTP/1.1\r\nHost: [::1]:80\r\nTransfer-Encoding: Chunked\r\n"
      "Connection: close" +
          chunk,
      std::chrono::seconds(5));
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200 ")) << good;
  auto old = RelayHarness::instance().exchange("GET /refused/http10 HTTP/1.0\r\n\r\n",
                                               std::chrono::seconds(5));
  EXPECT_TRUE(old.starts_with("HTTP/1.1 200 ") || old.starts_with("HTTP/1.0 200 ")) << old;
}

}  // namespace
}  // namespace velkor::fuzz
