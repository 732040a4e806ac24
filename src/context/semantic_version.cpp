/*
 * Parses and prints semantic versions. parse_semantic_version splits off the build part at the
 * first "+", then the pre-release part at the first "-" of what remains, and checks both with
 * is_identifier_text. It then reads exactly three dot-separated numbers with read_number; text()
 * joins the fields back into string form.
 */
#include "context/semantic_version.hpp"

#include <charconv>

namespace velkor::context {

namespace {

// from_chars must consume the whole part. The part is rejected when empty, when not all digits,
// when above the uint64 range, or when it has a leading zero: "0" passes but "01" fails.
std::expected<std::uint64_t, std::string> read_number(std::string_view part,
                                                      std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  bool leading_zero = part.size() > 1 && part[0] == '0';
  if (part.empty() || error != std::errc() || end != part.data() + part.size() || leading_zero)
    return std::unexpected("invalid version number in " + std::string(text));
  return value;
}

// The part must be dot-separated pieces, each non-empty and made of ASCII letters, digits or "-".
// "rc.1" passes, while "rc..1" and "rc." fail. A trailing dot sets `start` to the size, which the
// `<=` lets through to the empty-piece check.
bool is_identifier_text(std::string_view part) {
  if (part.empty()) return false;
  for (std::size_t start = 0; start <= part.size();) {
    std::size_t dot = part.find('.', start);
    std::string_view piece = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty()) return false;
    for (char c : piece) {
      bool allowed =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!allowed) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

// Empty parts are left out, so {1, 0, 0, "rc.1", ""} gives "1.0.0-rc.1".
std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The "+" must be cut first, because a build part may itself contain "-": "1.0.0+a-b" keeps
  // "a-b" as the build and has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!is_identifier_text(version.build))
      return std::unexpected("invalid build part in " + std::string(text));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!is_identifier_text(version.pre_release))
      return std::unexpected("invalid pre-release part in " + std::string(text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos))
      return std::unexpected("a version has three numbers: " + std::string(text));
    auto number = read_number(rest.substr(0, dot), text);
    if (!number) return std::unexpected(number.error());
    *numbers[i] = *number;
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

}  // namespace velkor::context
