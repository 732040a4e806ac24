/*
 * Finds inline script bodies with a light scan rather than a full parser. From each '<' it skips
 * comments, recognises a script opening tag, reads its attributes to find the tag's end and any
 * src, then jumps past the closing tag. A malformed tag or a missing end stops the scan, which
 * keeps what it found so far.
 */
#include "inline_scripts.hpp"

#include <cctype>
#include <cstddef>
#include <optional>

namespace velkor::embed_assets {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The length is checked first, so the substring comparison never runs past the end; callers keep
// `at` within the text.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() &&
         equals_ignoring_case(text.substr(at, prefix.size()), prefix);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Finds "</script" followed by a character that ends the tag name.
std::size_t find_closing_tag(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    if (!starts_with_ignoring_case(html, at + 2, "script")) continue;
    // That is eight characters, "</" plus "script". A closing name such as "</scripts" is skipped,
    // while "</script>", "</script " or "</script/" ends the body.
    const std::size_t after = at + 8;
    if (after == html.size() || is_space(html[after]) || html[after] == '>' || html[after] == '/') {
      return at;
    }
  }
  return std::string_view::npos;
}

struct OpeningTag {
  std::size_t end;  // one past its '>'
  bool has_src;
};

// Reads the attributes of a <script> tag whose name ends at `at`; quoted values may hold '>'.
std::optional<OpeningTag> read_opening_tag(std::string_view html, std::size_t at) {
  bool has_src = false;
  while (at < html.size()) {
    const char c = html[at];
    if (c == '>') return OpeningTag{at + 1, has_src};
    if (is_space(c) || c == '/') {
      ++at;
      continue;
    }
    const std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' &&
           html[at] != '/') {
      ++at;
    }
    if (equals_ignoring_case(html.substr(name_start, at - name_start), "src")) has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        // A quoted value ends at the same quote mark, so in src="a>b" the '>' is not taken as the
        // tag's end; an unclosed quote makes the whole tag unreadable.
        const std::size_t close = html.find(html[at], at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        at = close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.compare(at, 4, "<!--") == 0) {  // a commented-out script never runs
      const std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    // "<script" is seven characters, and the name must be followed by a space, '>' or '/'. So
    // "<scripts>" is passed over, and the scan moves on one character at a time.
    const std::size_t name_end = at + 7;
    if (!starts_with_ignoring_case(html, at + 1, "script") ||
        (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>' &&
         html[name_end] != '/')) {
      ++at;
      continue;
    }
    const std::optional<OpeningTag> tag = read_opening_tag(html, name_end);
    if (!tag) break;
    const std::size_t close = find_closing_tag(html, tag->end);
    if (close == std::string_view::npos) break;
    if (!tag->has_src) scripts.push_back(html.substr(tag->end, close - tag->end));
    at = close + 8;
  }
  return scripts;
}

std::string browser_script_text(std::string_view script) {
  std::string text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\r') {
      text += script[i];
    } else {
      text += '\n';
      // For "a", CR, LF, "b", CR, "c" the result is "a", LF, "b", LF, "c": the LF after a CR is
      // consumed, so the pair yields one line break, not two.
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    }
  }
  return text;
}

}  // namespace velkor::embed_assets
