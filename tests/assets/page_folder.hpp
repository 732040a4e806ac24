/*
 * Helpers that read a page folder from disk and compute the Content-Security-Policy hash sources
 * that the tests expect the table to carry.
 */
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velkor::assets::testing {

// Every file of a page folder by its URL path, read straight from disk.
inline std::map<std::string, std::string> read_page_folder(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  // Recurses into subfolders and keeps regular files only. Binary mode keeps the bytes, CR
  // included, exactly as stored.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // A key is "/" plus the path relative to the folder with forward slashes, for example
    // "/_app/env.js".
    files[std::string("/").append(entry.path().lexically_relative(folder).generic_string())] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// "'sha256-<base64>'" of exactly these bytes.
inline std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  // A 32-byte digest encodes to 44 base64 characters. EVP_EncodeBlock also writes a terminating
  // NUL, and the 45 bytes fit in 48.
  std::array<unsigned char, 48> base64{};
  // The returned length excludes the NUL, so only the 44 characters are appended.
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
  return std::string("'sha256-")
      .append(reinterpret_cast<const char*>(base64.data()), length)
      .append("'");
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velkor::assets::testing
