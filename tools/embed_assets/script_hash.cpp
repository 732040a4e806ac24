/*
 * Turns script bytes into a policy hash source: a SHA-256 digest, then base64.
 */
#include "script_hash.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "concat.hpp"

namespace velkor::embed_assets {

std::string script_hash_source(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  // Four characters per three digest bytes, rounded up, plus the NUL that EVP_EncodeBlock appends:
  // 45 bytes in all, 44 of them text for a 32-byte digest.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
  return concat(
      {"'sha256-", std::string_view(reinterpret_cast<const char*>(base64.data()), length), "'"});
}

}  // namespace velkor::embed_assets
