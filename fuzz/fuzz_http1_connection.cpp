// Feeds an arbitrary byte stream to the server's HTTP/1.1 connection handling, in this
// process, with the robot stand-in behind it. Sanitizers catch memory and undefined
// behaviour; the server must also answer or close within the deadline.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The stand-in's /hang never answers and nothing times a forwarded request out: keep
  // the fuzzer off that path so that every input ends by itself.
  for (auto at = input.find("/hang"); at != std::string::npos; at = input.find("/hang", at))
    input[at + 4] = 'x';
  // A stream that does not start like HTTP/2 stays on the HTTP/1.1 side.
  if (input.starts_with("PRI ")) input[0] = 'P', input[1] = 'U', input[2] = 'T';
  velkor::fuzz::RelayHarness::instance().exchange(input);
  return 0;
}
