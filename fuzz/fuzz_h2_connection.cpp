// Feeds arbitrary HTTP/2 frames (HPACK header blocks included) after the connection
// preface to the server's h2c entry, in this process, with the robot stand-in behind it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  velkor::fuzz::RelayHarness::instance().exchange(input);
  return 0;
}
