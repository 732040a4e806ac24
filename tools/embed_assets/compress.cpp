/*
 * Compresses one file's bytes into a single complete Brotli stream at the best quality, with the
 * shared window size.
 */
#include "compress.hpp"

#include <brotli/encode.h>

namespace velkor::embed_assets {

std::expected<std::vector<std::uint8_t>, std::string> compress_brotli(std::string_view plain) {
  std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(plain.size()));
  // Goes in as the buffer's capacity, which is the worst-case bound, and comes back as the number
  // of bytes written; the resize below trims the buffer to that.
  std::size_t size = stream.size();
  if (stream.empty() ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, WINDOW_BITS, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             stream.data())) {
    return std::unexpected("Brotli compression failed");
  }
  stream.resize(size);
  return stream;
}

}  // namespace velkor::embed_assets
