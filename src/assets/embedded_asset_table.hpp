#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/perfect_hash.hpp"

namespace velkor::assets {

// One asset of the page: its URL path ("/index.html") and the complete Brotli stream of it.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

enum class CspHashKind { script };

// A source that the page's policy lets run: `text` is "'sha256-…'", quotes included.
struct CspHash {
  CspHashKind kind;
  std::string_view text;
};

// The hashes of the inline scripts of one HTML asset.
struct PageHashesEntry {
  std::string_view path;
  std::span<const CspHash> hashes;
};

using AssetMap = PerfectHashMap<AssetEntry>;
using PageHashMap = PerfectHashMap<PageHashesEntry>;

// The compressed page compiled into the program. Every part refers to static read-only
// data, so a table is cheap to copy and safe to read from any thread.
class EmbeddedAssetTable {
 public:
  constexpr EmbeddedAssetTable(AssetMap asset_map, std::span<const CspHash> script_hashes,
                               PageHashMap page_script_hashes)
      : asset_map_(asset_map),
        script_hashes_(script_hashes),
        page_script_hashes_(page_script_hashes) {}

  // The plain bytes of the asset at exactly `key`, decompressed anew on every call; none when
  // no asset has that key or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const;

  // Every asset as (path, compressed bytes), in slot order.
  std::span<const AssetEntry> list_assets() const { return asset_map_.entries; }

  // The script sources the policy of the HTML asset `key` must allow: the hash of every
  // module, then those of the asset's own inline scripts.
  std::vector<CspHash> policy_hashes_for(std::string_view key) const;

  const AssetMap& asset_map() const { return asset_map_; }
  std::span<const CspHash> script_hashes() const { return script_hashes_; }
  const PageHashMap& page_script_hashes() const { return page_script_hashes_; }

 private:
  AssetMap asset_map_;
  std::span<const CspHash> script_hashes_;
  PageHashMap page_script_hashes_;
};

// Decodes one complete Brotli stream; none when it is damaged, truncated or followed by
// stray bytes.
std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stream);

// The table generated from the page of this build.
EmbeddedAssetTable embedded_asset_table();

}  // namespace velkor::assets
