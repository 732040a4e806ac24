#include "context/glob_pattern.hpp"

#include <vector>

namespace velkor::context {

namespace {

// Where the class that opens at `at` ends (the index of its "]"), or npos when it does
// not. A "]" right after the opening (or after its "!" / "^") belongs to the class.
std::size_t class_end(std::string_view pattern, std::size_t at) {
  std::size_t i = at + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  for (; i < pattern.size(); ++i)
    if (pattern[i] == ']') return i;
  return std::string_view::npos;
}

bool class_matches(std::string_view body, char c) {
  bool negated = !body.empty() && (body[0] == '!' || body[0] == '^');
  if (negated) body.remove_prefix(1);
  bool found = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i + 2 < body.size() && body[i + 1] == '-') {
      if (body[i] <= c && c <= body[i + 2]) found = true;
      i += 2;
    } else if (body[i] == c) {
      found = true;
    }
  }
  return found != negated;
}

// Matches one pattern element at `p` against `c`; `next` is where the element ends.
bool element_matches(std::string_view pattern, std::size_t p, char c, std::size_t& next) {
  if (pattern[p] == '?') {
    next = p + 1;
    return true;
  }
  if (pattern[p] == '[') {
    std::size_t end = class_end(pattern, p);
    next = end + 1;
    return class_matches(pattern.substr(p + 1, end - p - 1), c);
  }
  if (pattern[p] == '\\' && p + 1 < pattern.size()) {
    next = p + 2;
    return pattern[p + 1] == c;
  }
  next = p + 1;
  return pattern[p] == c;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '[') {
      std::size_t end = class_end(text, i);
      if (end == std::string_view::npos)
        return std::unexpected("unclosed character class in pattern " + std::string(text));
      i = end;
    }
  }
  return GlobPattern(std::string(text));
}

bool GlobPattern::matches(std::string_view text) const {
  std::string_view pattern = text_;
  // Iterative matching with one backtrack point per "*": linear in practice, never
  // exponential.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    std::size_t next = 0;
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() && element_matches(pattern, p, text[t], next)) {
      p = next;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace velkor::context
