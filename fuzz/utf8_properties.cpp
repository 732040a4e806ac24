#include "utf8_properties.hpp"

#include <algorithm>
#include <cstdint>

#include "websocket/utf8_check.hpp"

namespace velkor::fuzz {

namespace {

// How many bytes a sequence with this lead byte has; 0 for a byte that cannot lead.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

// Whether some code point in [lowest, highest] is one that a sequence of `length` bytes
// may encode: its shortest form, no surrogate, at most U+10FFFF.
bool has_valid_code_point(std::uint32_t lowest, std::uint32_t highest, int length) {
  static constexpr std::uint32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr std::uint32_t LONGEST[] = {0, 0x7f, 0x7ff, 0xffff, 0x10ffff};
  lowest = std::max(lowest, SHORTEST[length]);
  highest = std::min(highest, LONGEST[length]);
  if (lowest > highest) return false;
  return !(lowest >= 0xd800 && highest <= 0xdfff);
}

}  // namespace

Utf8Verdict reference_utf8(std::span<const unsigned char> text) {
  std::size_t at = 0;
  while (at < text.size()) {
    int length = sequence_length(text[at]);
    if (length == 0) return {false, at};
    std::uint32_t value = text[at] & (length == 1 ? 0x7fu : 0x7fu >> length);
    // After each byte, the code points the sequence can still become.
    for (int taken = 1;; ++taken) {
      int missing = length - taken;
      std::uint32_t lowest = value << (6 * missing);
      std::uint32_t highest = lowest | ((1u << (6 * missing)) - 1);
      if (!has_valid_code_point(lowest, highest, length)) return {false, at + taken - 1};
      if (missing == 0) break;
      std::size_t next = at + taken;
      if (next == text.size()) return {false, text.size()};
      if ((text[next] & 0xc0) != 0x80) return {false, next};
      value = value << 6 | (text[next] & 0x3f);
    }
    at += length;
  }
  return {true, text.size()};
}

std::optional<std::string> check_utf8_pieces(std::span<const unsigned char> text,
                                             std::span<const std::size_t> cuts) {
  Utf8Verdict expected = reference_utf8(text);
  websocket::Utf8Check check;
  std::size_t at = 0;
  bool failed = false;
  for (std::size_t piece = 0; piece <= cuts.size() && !failed; ++piece) {
    std::size_t size =
        piece < cuts.size() ? std::min(cuts[piece], text.size() - at) : text.size() - at;
    bool passes = check.add(text.subspan(at, size));
    bool bad_byte_in_reach = expected.first_bad < at + size;
    if (passes && bad_byte_in_reach) return "a piece holding an invalid byte passed";
    if (!passes && !bad_byte_in_reach) return "a piece failed before the first invalid byte";
    failed = !passes;
    at += size;
  }
  bool whole = check.finish();
  if (!failed && whole != expected.valid) return "the end's verdict differs from the reference";

  // finish() starts a new text: the same text again in one piece gets the same verdict.
  bool again = check.add(text) && check.finish();
  if (again != expected.valid) return "a second text after finish() got another verdict";
  return std::nullopt;
}

}  // namespace velkor::fuzz
