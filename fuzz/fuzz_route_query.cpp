// Feeds arbitrary request targets to the path matching and the query map.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "route_query_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto problem = velkor::fuzz::check_route_query(input)) {
    std::fprintf(stderr, "route/query property broken: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
