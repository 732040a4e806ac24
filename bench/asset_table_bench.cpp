// Cost of answering the window from the embedded page: a lookup alone, and a lookup with
// the decompression that every request pays.
#include <string>

#include <benchmark/benchmark.h>

#include "assets/embedded_asset_table.hpp"

namespace {

using velkor::assets::AssetEntry;
using velkor::assets::EmbeddedAssetTable;

// The asset with the most plain bytes: the most a single request can cost.
std::string largest_asset(const EmbeddedAssetTable& table) {
  std::string largest;
  std::size_t largest_size = 0;
  for (const AssetEntry& entry : table.list_assets()) {
    const std::size_t size = table.get_asset(entry.path).value().size();
    if (size > largest_size) {
      largest = entry.path;
      largest_size = size;
    }
  }
  return largest;
}

void BM_GetAssetLargest(benchmark::State& state) {
  const EmbeddedAssetTable table = velkor::assets::embedded_asset_table();
  const std::string path = largest_asset(table);
  std::size_t plain = 0;
  for (auto _ : state) {
    auto bytes = table.get_asset(path);
    plain = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
  state.SetLabel(path + ", " + std::to_string(plain) + " plain bytes");
}
BENCHMARK(BM_GetAssetLargest);

void BM_Lookup(benchmark::State& state) {
  const EmbeddedAssetTable table = velkor::assets::embedded_asset_table();
  const std::string path = largest_asset(table);
  for (auto _ : state) benchmark::DoNotOptimize(table.asset_map().find(path));
  state.SetLabel(path);
}
BENCHMARK(BM_Lookup);

void BM_LookupMiss(benchmark::State& state) {
  const EmbeddedAssetTable table = velkor::assets::embedded_asset_table();
  const std::string path = "/settings";
  for (auto _ : state) benchmark::DoNotOptimize(table.asset_map().find(path));
}
BENCHMARK(BM_LookupMiss);

}  // namespace
