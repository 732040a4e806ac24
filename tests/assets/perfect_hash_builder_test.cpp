/*
 * Tests build_perfect_hash by placing entries in the order it returns and then looking every path
 * up through assets::PerfectHashMap. It also checks that equal input gives equal output, that
 * duplicates are refused, and that the empty case works.
 */
#include "perfect_hash_builder.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::embed_assets {
namespace {

// The map only needs a path per entry to compare against the looked-up key.
struct Entry {
  std::string_view path;
};

// Paths shaped like bundled chunk names, each numbered by its index scaled and reduced below
// 100000. Index 0 gives "/_app/immutable/chunks/0.js".
std::vector<std::string> page_like_paths(std::size_t count) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = "/_app/immutable/chunks/";
    path += std::to_string(i * 2654435761u % 100000);
    path += ".js";
    paths.push_back(path);
  }
  return paths;
}

TEST(PerfectHashBuilder, GivesEveryPathASlotOfItsOwnThatTheLookupFinds) {
  for (std::size_t count : {1u, 2u, 5u, 6u, 23u, 64u, 300u}) {
    const std::vector<std::string> paths = page_like_paths(count);
    const auto layout = build_perfect_hash(paths);
    ASSERT_TRUE(layout) << layout.error();
    // One displacement per group of up to five paths: 5 paths need 1, 6 need 2 and 23 need 5.
    EXPECT_EQ(layout->displacements.size(), (count + 4) / 5);
    ASSERT_EQ(layout->order.size(), count);
    // Together with the size check above, this proves that order is a permutation of the path
    // indices.
    EXPECT_EQ(std::set<std::size_t>(layout->order.begin(), layout->order.end()).size(), count);

    std::vector<Entry> entries;
    // Slot k holds paths[order[k]], the layout the builder chose.
    for (std::size_t index : layout->order) entries.push_back({paths[index]});
    const assets::PerfectHashMap<Entry> map{layout->displacements, entries, layout->key};
    for (const std::string& path : paths) {
      const Entry* found = map.find(path);
      ASSERT_NE(found, nullptr) << path;
      EXPECT_EQ(found->path, path);
    }
  }
}

TEST(PerfectHashBuilder, SamePathsGiveTheSameTable) {
  const std::vector<std::string> paths = page_like_paths(23);
  const auto first = build_perfect_hash(paths);
  const auto second = build_perfect_hash(paths);
  ASSERT_TRUE(first && second);
  // Equal key and order for equal input, so rebuilding from the same paths gives the same table.
  EXPECT_EQ(first->key, second->key);
  EXPECT_EQ(first->order, second->order);
}

TEST(PerfectHashBuilder, RefusesTwoEqualPaths) {
  const std::vector<std::string> paths = {"/a.js", "/b.js", "/a.js"};
  EXPECT_FALSE(build_perfect_hash(paths));
}

TEST(PerfectHashBuilder, EmptyMapFindsNothing) {
  const auto layout = build_perfect_hash({});
  ASSERT_TRUE(layout);
  const assets::PerfectHashMap<Entry> map{layout->displacements, {}, layout->key};
  EXPECT_EQ(map.find("/index.html"), nullptr);
}

}  // namespace
}  // namespace velkor::embed_assets
