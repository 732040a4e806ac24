#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::embed_assets {

// The Brotli window every stream declares: 4 MiB less 16 bytes.
inline constexpr int WINDOW_BITS = 22;

// A complete Brotli stream of `plain` at the best quality.
std::expected<std::vector<std::uint8_t>, std::string> compress_brotli(std::string_view plain);

}  // namespace velkor::embed_assets
