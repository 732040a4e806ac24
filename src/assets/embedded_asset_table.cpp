/*
 * Reads the embedded page. A lookup finds an asset's Brotli stream through the perfect-hash map
 * and decompresses the whole stream into a fresh buffer. A page's policy hashes are the shared
 * module hashes followed by its own inline-script hashes.
 */
#include "assets/embedded_asset_table.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace velkor::assets {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stream) {
  // The unique_ptr destroys the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> plain;
  // Page files compress by two to four times; start there and grow as needed.
  plain.resize(std::max<std::size_t>(stream.size() * 4, 256));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;

  for (;;) {
    std::size_t available_out = plain.size() - produced;
    // next_out is rebuilt from data() on each turn because resize may move the buffer.
    std::uint8_t* next_out = plain.data() + produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder shrinks available_out by what it wrote, so this gives the total output so far.
    produced = plain.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        plain.resize(produced);
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling keeps the bytes already produced in place, and the next pass continues after
        // them.
        plain.resize(plain.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends before its last block
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get_asset(std::string_view key) const {
  const AssetEntry* entry = asset_map_.find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress_brotli(entry->compressed);
}

std::vector<CspHash> EmbeddedAssetTable::policy_hashes_for(std::string_view key) const {
  // Module hashes come first. A key with no page entry gets only these.
  std::vector<CspHash> hashes(script_hashes_.begin(), script_hashes_.end());
  if (const PageHashesEntry* page = page_script_hashes_.find(key)) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

}  // namespace velkor::assets
