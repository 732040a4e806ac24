#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "assets/perfect_hash.hpp"

namespace velkor::embed_assets {

// Where each path goes: `order[slot]` is the index (into the paths given) of the path that
// lives in that slot.
struct PerfectHashLayout {
  std::uint64_t key = 0;
  std::vector<assets::DisplacementPair> displacements;
  std::vector<std::size_t> order;
};

// Finds a hash key and displacement pairs under which every path has a slot of its own.
// The search is seeded with a constant so that the same page always gives the same table.
std::expected<PerfectHashLayout, std::string> build_perfect_hash(
    std::span<const std::string> paths);

}  // namespace velkor::embed_assets
