#pragma once

#include <cstddef>
#include <span>

namespace velkor::websocket {

// Checks text for UTF-8 piece by piece, as its frames arrive: a piece fails as soon as its
// bytes can no longer begin valid UTF-8 (overlong forms, surrogates and code points past
// U+10FFFF included), so a bad code point split over frames fails on its first bad byte.
class Utf8Check {
 public:
  // The next bytes of the text; false once the text cannot be valid, whatever follows.
  bool add(std::span<const unsigned char> bytes);
  // Whether the text ends on a whole code point; the check then starts on a new text.
  bool finish();

 private:
  int needed_ = 0;  // continuation bytes the current code point still lacks
  unsigned char lowest_ = 0x80;
  unsigned char highest_ = 0xbf;
};

}  // namespace velkor::websocket
