/*
 * Builds a minimal perfect hash over the paths. Each key, drawn in turn from a splitmix64
 * sequence, hashes every path. The paths are grouped by g modulo the group count, and each group,
 * largest first, takes the first displacement pair that sends its members to distinct free slots.
 * A key fails as soon as any group finds no such pair.
 */
#include "perfect_hash_builder.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace velkor::embed_assets {

namespace {

using assets::DisplacementPair;
using assets::PathHashes;

// Paths per displacement pair, on average.
constexpr std::size_t PATHS_PER_PAIR = 5;
constexpr int MAX_KEYS_TRIED = 10'000;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Places the largest groups first, each with the first pair (d1, d2) that puts all its paths
// into free slots that differ from one another.
std::optional<PerfectHashLayout> try_key(std::uint64_t key, std::span<const std::string> paths) {
  const std::size_t n = paths.size();
  // Rounded up: 12 paths give (12 + 4) / 5 = 3 groups, and a single path gives one.
  const std::size_t pair_count = (n + PATHS_PER_PAIR - 1) / PATHS_PER_PAIR;

  std::vector<PathHashes> hashes;
  hashes.reserve(n);
  for (const std::string& path : paths) hashes.push_back(assets::path_hashes(path, key));

  std::vector<std::vector<std::size_t>> groups(pair_count);
  for (std::size_t i = 0; i < n; ++i) groups[hashes[i].g % pair_count].push_back(i);
  std::vector<std::size_t> group_order(pair_count);
  for (std::size_t i = 0; i < pair_count; ++i) group_order[i] = i;
  // A stable sort keeps equal-sized groups in index order, so the same paths always yield the same
  // layout.
  std::stable_sort(group_order.begin(), group_order.end(), [&](std::size_t a, std::size_t b) {
    return groups[a].size() > groups[b].size();
  });

  PerfectHashLayout layout{key, std::vector<DisplacementPair>(pair_count, {0, 0}), {}};
  std::vector<std::optional<std::size_t>> slots(n);
  std::vector<std::size_t> chosen;
  for (std::size_t group : group_order) {
    if (groups[group].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        chosen.clear();
        for (std::size_t member : groups[group]) {
          const std::size_t slot = assets::displaced(hashes[member], {d1, d2}) % n;
          // A member that lands on a taken slot, or on a slot its own group already chose, rejects
          // this pair; the partial list then fails the size check below.
          if (slots[slot] || std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) break;
          chosen.push_back(slot);
        }
        if (chosen.size() != groups[group].size()) continue;
        for (std::size_t k = 0; k < chosen.size(); ++k) slots[chosen[k]] = groups[group][k];
        layout.displacements[group] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  // All n paths were placed in n distinct slots, so no slot is empty here.
  for (const std::optional<std::size_t>& slot : slots) layout.order.push_back(*slot);
  return layout;
}

}  // namespace

std::expected<PerfectHashLayout, std::string> build_perfect_hash(
    std::span<const std::string> paths) {
  // Equal paths would hash alike and could never get slots of their own, so duplicates are
  // rejected before any search starts.
  if (std::set<std::string>(paths.begin(), paths.end()).size() != paths.size()) {
    return std::unexpected("two assets have the same path");
  }
  if (paths.empty()) return PerfectHashLayout{};
  std::uint64_t seed = 0x76656c6b6f72ULL;
  for (int attempt = 0; attempt < MAX_KEYS_TRIED; ++attempt) {
    if (std::optional<PerfectHashLayout> layout = try_key(splitmix64(seed), paths)) return *layout;
  }
  return std::unexpected("no hash key gives every path a slot of its own");
}

}  // namespace velkor::embed_assets
