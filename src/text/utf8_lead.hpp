#pragma once

#include <optional>

namespace velkor::text {

// What the lead byte of a UTF-8 sequence of two or more bytes allows (RFC 3629): how many
// continuation bytes follow, and the range of the first of them, narrower than 0x80-0xBF
// where the lead alone would allow overlong forms, surrogates or values past U+10FFFF.
struct Utf8Lead {
  int continuation_bytes;
  unsigned char second_lowest;
  unsigned char second_highest;
};

// None for an ASCII byte, a continuation byte, or a byte no valid text holds.
constexpr std::optional<Utf8Lead> utf8_lead(unsigned char lead) {
  using byte = unsigned char;
  if (lead >= 0xc2 && lead <= 0xdf) return Utf8Lead{1, 0x80, 0xbf};
  if (lead >= 0xe0 && lead <= 0xef)
    return Utf8Lead{2, byte(lead == 0xe0 ? 0xa0 : 0x80), byte(lead == 0xed ? 0x9f : 0xbf)};
  if (lead >= 0xf0 && lead <= 0xf4)
    return Utf8Lead{3, byte(lead == 0xf0 ? 0x90 : 0x80), byte(lead == 0xf4 ? 0x8f : 0xbf)};
  return std::nullopt;
}

}  // namespace velkor::text
