/*
 * Tests the Brotli decoder and how EmbeddedAssetTable answers when a stored stream cannot be
 * decoded. Plain text is compressed with the build tool's compress_brotli, decoded with
 * decompress_brotli and compared with the input. Hand-made tables built from fixed arrays check
 * lookups that miss or fail to decode.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/embedded_asset_table.hpp"
#include "compress.hpp"

namespace velkor::assets {
namespace {

// Unwraps the result with value(), so these tests rely on compression succeeding rather than
// handling a failure.
std::vector<std::uint8_t> compressed(const std::string& plain) {
  return embed_assets::compress_brotli(plain).value();
}

std::string text_of_size(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "line ";
    text += std::to_string(i * 7919);
    text += '\n';
  }
  text.resize(size);
  return text;
}

TEST(DecompressBrotli, RoundTripsAnySize) {
  // Empty, tiny, and large enough that the output buffer has to grow several times.
  for (std::size_t size : {0u, 1u, 300u, 70'000u, 400'000u}) {
    const std::string plain = text_of_size(size);
    const std::optional<std::vector<std::uint8_t>> out = decompress_brotli(compressed(plain));
    ASSERT_TRUE(out) << size;
    EXPECT_EQ(std::string(out->begin(), out->end()), plain) << size;
  }
}

TEST(DecompressBrotli, RejectsStreamsThatDoNotDecode) {
  const std::vector<std::uint8_t> good = compressed(text_of_size(5000));
  // Three ways to spoil a good stream: drop its last byte, add one byte after its end, or use
  // bytes that are not a stream at all. Empty input must fail too.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};

  EXPECT_FALSE(decompress_brotli(truncated));
  EXPECT_FALSE(decompress_brotli(trailing));
  EXPECT_FALSE(decompress_brotli(garbage));
  EXPECT_FALSE(decompress_brotli({}));
}

// A one-entry map sends every path to slot 0, so only the path comparison tells them apart.
constexpr std::uint8_t BROKEN_STREAM[] = {0x1b, 0xff, 0xff};
constexpr AssetEntry BROKEN_ENTRIES[] = {{"/broken.js", BROKEN_STREAM}};
constexpr DisplacementPair ONE_PAIR[] = {{0, 0}};

TEST(GetAsset, AnswersNoneForAStreamThatDoesNotDecode) {
  // The script hashes and the page hash map are empty, so the policy lookup below has nothing to
  // return.
  const EmbeddedAssetTable table(AssetMap{ONE_PAIR, BROKEN_ENTRIES, 42}, {}, PageHashMap{});
  EXPECT_EQ(table.list_assets().size(), 1u);
  // The path matches the only entry, yet its bytes do not decode, so the answer is none rather
  // than partial output.
  EXPECT_FALSE(table.get_asset("/broken.js"));
  EXPECT_FALSE(table.get_asset("/other.js"));
  EXPECT_TRUE(table.policy_hashes_for("/index.html").empty());
}

TEST(GetAsset, EmptyTableAnswersNone) {
  const EmbeddedAssetTable table(AssetMap{}, {}, PageHashMap{});
  EXPECT_FALSE(table.get_asset("/index.html"));
  EXPECT_TRUE(table.list_assets().empty());
}

}  // namespace
}  // namespace velkor::assets
