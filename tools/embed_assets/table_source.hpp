#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "perfect_hash_builder.hpp"

namespace velkor::embed_assets {

struct CompressedAsset {
  std::string path;
  std::vector<std::uint8_t> stream;
};

struct PageHashes {
  std::string path;
  std::vector<std::string> hashes;
};

// Everything the generated table holds, each map with its entries already in slot order.
struct TableContents {
  std::vector<CompressedAsset> assets;
  PerfectHashLayout asset_layout;
  std::vector<std::string> script_hashes;
  std::vector<PageHashes> pages;
  PerfectHashLayout page_layout;
};

// C++ source that defines `velkor::assets::embedded_asset_table()` over static data.
std::string table_source(const TableContents& table);

}  // namespace velkor::embed_assets
