/*
 * Implements the shared ASCII helpers. Only percent_decode builds a new string, and it is never
 * longer than its input.
 */
#include "text/text.hpp"

namespace velkor::text {

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::string_view trim(std::string_view value, std::string_view blanks) {
  auto first = value.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For "  ab ", first is 2 and the last kept index is 3, giving length 2: "ab". All-blank input
  // returns empty.
  return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" decodes only when two more characters exist and both are hex digits: "%41" gives
    // 4*16+1 = 65, while "%4G" is copied as is.
    int high = c == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      bytes += plus_as_blank && c == '+' ? ' ' : c;
    }
  }
  return bytes;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace velkor::text
