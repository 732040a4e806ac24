#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded_asset_table.hpp"

namespace velkor::assets {

// What the window receives for one request of its app origin.
struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // only for HTML assets
};

// The asset key of a request path: one trailing "/" removed, percent-decoded, "index.html"
// for the root, then one leading "/" before the '/'-joined path components.
std::string asset_key_for(std::string_view request_path);

// The content type of `bytes` served for the (normalised) requested `key`.
std::string content_type_for(std::string_view key, const std::vector<std::uint8_t>& bytes);

// `configured_policy` completed with a "script-src" directive that lists "'self'" and every
// hash in `hashes` (appended to the directive instead when the policy already has one).
std::string completed_policy(std::string_view configured_policy,
                             const std::vector<CspHash>& hashes);

// Answers a request path from the table: the key itself, then the key + ".html", the key +
// "/index.html" and finally the page shell "/index.html". None when no candidate exists or
// the first one found does not decode.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path,
                                       std::string_view configured_policy);

}  // namespace velkor::assets
