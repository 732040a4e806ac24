#pragma once

#include <string>
#include <string_view>

namespace velkor::embed_assets {

// The policy source that allows a script with exactly these bytes: "'sha256-" + base64 of
// the SHA-256 digest + "'".
std::string script_hash_source(std::string_view script);

}  // namespace velkor::embed_assets
