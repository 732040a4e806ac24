// Feeds arbitrary text to the port parser and compares it with a plain model of its rule.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "port_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto problem = velkor::fuzz::check_port(input)) {
    std::fprintf(stderr, "port property broken: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
