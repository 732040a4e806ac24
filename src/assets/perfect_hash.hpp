#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "assets/siphash.hpp"

namespace velkor::assets {

struct DisplacementPair {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The three values a path contributes to its slot: g picks the displacement pair, f1 and f2
// are displaced by it.
struct PathHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr PathHashes path_hashes(std::string_view path, std::uint64_t key) {
  const Hash128 h = siphash128<1, 3>(0, key, path);
  return {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
          static_cast<std::uint32_t>(h.second)};
}

// Unsigned 32-bit arithmetic wraps, which is exactly the modulo 2^32 the slot formula wants.
constexpr std::uint32_t displaced(const PathHashes& h, DisplacementPair pair) {
  return pair.d2 + h.f1 * pair.d1 + h.f2;
}

constexpr std::size_t slot_of(const PathHashes& h, std::span<const DisplacementPair> pairs,
                              std::size_t entry_count) {
  return displaced(h, pairs[h.g % pairs.size()]) % entry_count;
}

// A static map whose every key has a slot of its own. Entry is any record with a `path`.
template <class Entry>
struct PerfectHashMap {
  std::span<const DisplacementPair> displacements;
  std::span<const Entry> entries;  // in slot order
  std::uint64_t key = 0;

  constexpr const Entry* find(std::string_view path) const {
    if (entries.empty() || displacements.empty()) return nullptr;
    const Entry& candidate =
        entries[slot_of(path_hashes(path, key), displacements, entries.size())];
    // The slot only says where the path would be; the whole path decides whether it is.
    return candidate.path == path ? &candidate : nullptr;
  }
};

}  // namespace velkor::assets
