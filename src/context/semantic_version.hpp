#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  std::string text() const;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers free of leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace velkor::context
