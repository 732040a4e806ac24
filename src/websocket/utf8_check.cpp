/*
 * Checks UTF-8 across chunks: add carries, from call to call, the count of continuation bytes
 * still owed and the range the next byte must fall in. finish reports whether the text ended on a
 * whole code point and resets that state.
 */
#include "websocket/utf8_check.hpp"

#include <cstdint>
#include <cstring>

#include "text/utf8_lead.hpp"

namespace velkor::websocket {

namespace {

// Skips a run of ASCII eight bytes at a time: most text is ASCII.
std::size_t ascii_run(const unsigned char* bytes, std::size_t size) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, sizeof(word));
    // Any byte with its high bit set ends the run, so the count covers only whole ASCII words and
    // the rest is checked byte by byte.
    if (word & HIGH_BITS) break;
  }
  return at;
}

}  // namespace

bool Utf8Check::add(std::span<const unsigned char> bytes) {
  const unsigned char* data = bytes.data();
  std::size_t size = bytes.size();
  for (std::size_t at = 0; at < size; ++at) {
    unsigned char c = data[at];
    if (needed_ != 0) {
      if (c < lowest_ || c > highest_) return false;
      // Only the first continuation byte has a narrowed range from the lead; later ones take the
      // full 0x80–0xbf.
      lowest_ = 0x80;
      highest_ = 0xbf;
      --needed_;
      continue;
    }
    if (c < 0x80) {
      // Skips past c itself. A run of 8 from at 0 makes at 8, and ++at moves on to byte 9.
      at += ascii_run(data + at + 1, size - at - 1);
      continue;
    }
    auto lead = text::utf8_lead(c);
    if (!lead) return false;
    needed_ = lead->continuation_bytes;
    lowest_ = lead->second_lowest;
    highest_ = lead->second_highest;
  }
  return true;
}

bool Utf8Check::finish() {
  bool whole = needed_ == 0;
  *this = Utf8Check();
  return whole;
}

}  // namespace velkor::websocket
