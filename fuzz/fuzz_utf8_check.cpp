// Feeds arbitrary bytes to the incremental UTF-8 check in pieces the input chooses and
// compares every piece's answer and the final verdict with a whole-text reference.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "utf8_properties.hpp"

// The first byte says how many piece sizes follow (at most 15), one byte each; the rest is
// the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> input(data, size);
  if (input.empty()) return 0;
  std::size_t count = std::min<std::size_t>(input[0] & 0x0f, input.size() - 1);
  std::vector<std::size_t> cuts(input.begin() + 1, input.begin() + 1 + count);
  auto text = input.subspan(1 + count);
  if (auto problem = velkor::fuzz::check_utf8_pieces(text, cuts)) {
    std::fprintf(stderr, "UTF-8 check property broken: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
