#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "event_round_trip.hpp"

namespace velkor::fuzz {
namespace {

// The fuzzer's seeds, run through the same check as the fuzzer, in every ordinary build.
TEST(EventReaderSeeds, EverySeedKeepsTheRoundTripProperty) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VELKOR_EVENT_READER_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string input{std::istreambuf_iterator<char>(file), {}};
    auto problem = check_event_round_trip(input);
    EXPECT_FALSE(problem.has_value()) << entry.path() << ": " << *problem;
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

}  // namespace
}  // namespace velkor::fuzz
