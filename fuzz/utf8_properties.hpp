#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace velkor::fuzz {

// A whole text checked for UTF-8 by decoding it code point by code point.
struct Utf8Verdict {
  bool valid = false;
  // The first byte after which no continuation can make the text valid; the text's size
  // when there is none (a valid text, or one that merely stops inside a code point).
  std::size_t first_bad = 0;
};

Utf8Verdict reference_utf8(std::span<const unsigned char> text);

// Feeds `text` to the incremental check in the pieces that `cuts` (piece sizes, in order;
// the rest is the last piece) make, and compares with the reference: each piece passes
// exactly while the first bad byte is still ahead, and the end's verdict is the
// reference's. Returns what broke, if anything.
std::optional<std::string> check_utf8_pieces(std::span<const unsigned char> text,
                                             std::span<const std::size_t> cuts);

}  // namespace velkor::fuzz
