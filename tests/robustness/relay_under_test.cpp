// The real local server with the robot stand-in behind it, for the malformed-HTTP suite.
// Prints "relay PORT robot PORT", then answers one command per line on standard input:
//   requests N   every request the stand-in received from the N-th on, each as
//                "request HEX" (its raw bytes in hexadecimal), then "end"
// and exits when standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "relay_harness.hpp"

namespace {

std::string hex_of(const std::string& bytes) {
  static const char HEX_DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += HEX_DIGITS[c >> 4];
    text += HEX_DIGITS[c & 15];
  }
  return text;
}

}  // namespace

int main() {
  auto& harness = velkor::fuzz::RelayHarness::instance();
  std::cout << "relay " << harness.port() << " robot " << harness.robot_port() << std::endl;
  std::string command;
  std::size_t from = 0;
  while (std::cin >> command >> from) {
    if (command != "requests") continue;
    auto requests = harness.robot_requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      std::cout << "request " << hex_of(requests[i]) << '\n';
    std::cout << "end" << std::endl;
  }
  return 0;
}
