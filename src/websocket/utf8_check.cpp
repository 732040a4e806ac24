#include "websocket/utf8_check.hpp"

#include <cstdint>
#include <cstring>

namespace velkor::websocket {

namespace {

// Skips a run of ASCII eight bytes at a time: most text is ASCII.
std::size_t ascii_run(const unsigned char* bytes, std::size_t size) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, sizeof(word));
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
      lowest_ = 0x80;
      highest_ = 0xbf;
      --needed_;
      continue;
    }
    if (c < 0x80) {
      at += ascii_run(data + at + 1, size - at - 1);
      continue;
    }
    // The lead byte: how many continuation bytes follow, and the range of the first one
    // where the lead alone would allow overlong forms, surrogates or values past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
      needed_ = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      needed_ = 2;
      if (c == 0xe0) lowest_ = 0xa0;
      if (c == 0xed) highest_ = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      needed_ = 3;
      if (c == 0xf0) lowest_ = 0x90;
      if (c == 0xf4) highest_ = 0x8f;
    } else {
      return false;
    }
  }
  return true;
}

bool Utf8Check::finish() {
  bool whole = needed_ == 0;
  *this = Utf8Check();
  return whole;
}

}  // namespace velkor::websocket
