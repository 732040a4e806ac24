/*
 * Computes SipHash over a byte string, with the 128-bit key given as two 64-bit words, at compile
 * time or run time. detail::siphash seeds a SipState from the key and absorbs the message eight
 * bytes at a time, running C rounds per word. It then folds the length into the final partial word
 * and finalizes with D rounds. siphash64 and siphash128 only choose the narrow or wide output of
 * that shared routine.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkor::assets {

// The two output words of the 128-bit variant, in the order the algorithm produces them
// (the first is the low half of the 16-byte little-endian output).
struct Hash128 {
  std::uint64_t first;
  std::uint64_t second;
};

namespace detail {

// `b` must be in 1..63, since a shift by 64 is undefined; the rounds only pass 13, 16, 17, 21 and
// 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // One mixing round; each step feeds the next, so the order of additions, rotations and xors
  // cannot change.
  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  template <int Rounds>
  constexpr void rounds() {
    for (int i = 0; i < Rounds; ++i) round();
  }

  constexpr std::uint64_t digest() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Reads `count` bytes (0 to 8) from `at` as a little-endian word, leaving the unread high bytes
// zero, so 0x01 0x02 gives 0x0201. Going through uint8_t keeps a negative char from
// sign-extending.
constexpr std::uint64_t load_le64(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
  }
  return word;
}

// SipHash-C-D over `message`; the wide form yields the 128-bit output, the narrow one fills
// only `first`.
template <int C, int D, bool Wide>
constexpr Hash128 siphash(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // Tweaks one lane so that the wide form never yields the narrow form's first word.
  if constexpr (Wide) s.v1 ^= 0xee;

  // The largest multiple of 8 in the size: 13 bytes give 8, leaving 5 for the tail word.
  const std::size_t whole = message.size() - message.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load_le64(message, at, 8);
    s.v3 ^= m;
    s.rounds<C>();
    s.v0 ^= m;
  }
  // The tail word holds the 0 to 7 leftover bytes low and the length modulo 256 in its top byte;
  // 13 bytes give 0x0D in that byte. An empty message still gets this one compression.
  const std::uint64_t last = (static_cast<std::uint64_t>(message.size()) << 56) |
                             load_le64(message, whole, message.size() - whole);
  s.v3 ^= last;
  s.rounds<C>();
  s.v0 ^= last;

  // The finalization constant differs between the two forms.
  s.v2 ^= Wide ? 0xee : 0xff;
  s.rounds<D>();
  Hash128 out{s.digest(), 0};
  if constexpr (Wide) {
    // The second output word needs another D rounds after a fresh tweak of v1.
    s.v1 ^= 0xdd;
    s.rounds<D>();
    out.second = s.digest();
  }
  return out;
}

}  // namespace detail

template <int C, int D>
constexpr std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return detail::siphash<C, D, false>(k0, k1, message).first;
}

template <int C, int D>
constexpr Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return detail::siphash<C, D, true>(k0, k1, message);
}

}  // namespace velkor::assets
