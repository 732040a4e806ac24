// The fuzzers' seeds, run through the same checks and the same in-process server as the
// fuzzers, in every ordinary build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "port_properties.hpp"
#include "relay_harness.hpp"
#include "route_query_properties.hpp"

namespace velkor::fuzz {
namespace {

struct Seed {
  std::string name;
  std::string bytes;
};

std::vector<Seed> seeds_of(const std::string& target) {
  std::vector<Seed> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(VELKOR_FUZZ_CORPUS) + "/" + target)) {
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.push_back({entry.path().filename().string(), {std::istreambuf_iterator<char>(file), {}}});
  }
  return seeds;
}

TEST(FuzzSeeds, RouteQuerySeedsKeepTheirProperties) {
  auto seeds = seeds_of("route_query");
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    auto problem = check_route_query(seed.bytes);
    EXPECT_FALSE(problem) << seed.name << ": " << *problem;
  }
}

TEST(FuzzSeeds, PortSeedsMatchTheModel) {
  auto seeds = seeds_of("port");
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    auto problem = check_port(seed.bytes);
    EXPECT_FALSE(problem) << seed.name << ": " << *problem;
  }
}

// Every HTTP/1.1 seed gets replies in HTTP/1.1 form or none (a request the parser refuses
// is closed without one), and the server closes by itself.
TEST(FuzzSeeds, Http1SeedsAreAnsweredAndClosed) {
  auto seeds = seeds_of("http1_connection");
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    auto started = std::chrono::steady_clock::now();
    auto answer = RelayHarness::instance().exchange(seed.bytes, std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << seed.name;
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.")) << seed.name << ": " << answer;
  }
}

// Every h2c seed gets the server's SETTINGS frame first, and the server closes by itself.
TEST(FuzzSeeds, H2SeedsAreAnsweredAndClosed) {
  auto seeds = seeds_of("h2_connection");
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    auto started = std::chrono::steady_clock::now();
    auto answer = RelayHarness::instance().exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + seed.bytes,
                                                    std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << seed.name;
    ASSERT_GE(answer.size(), 9u) << seed.name;
    EXPECT_EQ(answer[3], '\x04') << seed.name;  // frame type SETTINGS
  }
}

}  // namespace
}  // namespace velkor::fuzz
