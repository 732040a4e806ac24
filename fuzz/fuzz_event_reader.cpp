// Feeds arbitrary bytes to the event reader. It must never crash, and every event it
// accepts must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "event_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto problem = velkor::fuzz::check_event_round_trip(input)) {
    std::fprintf(stderr, "round trip broken: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
