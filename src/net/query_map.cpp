/*
 * Splits request targets into path and query, decodes a query's pairs into a QueryMap and encodes
 * a map back as form data. Each name and value goes through text::percent_decode first and then
 * through utf8_lossy. utf8_lossy checks the UTF-8 structure byte by byte, using sequence_length
 * for the length a lead byte announces and second_byte_range for the narrower bounds some leads
 * put on the byte after them.
 */
#include "net/query_map.hpp"

#include "text/text.hpp"

namespace velkor::net {

namespace {

// U+FFFD written as its three UTF-8 bytes.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// "+" to blank and percent escapes decoded, then read as UTF-8.
std::string form_decode(std::string_view text) {
  // Escapes are decoded before the UTF-8 check because they can yield any byte: "%FF" becomes a
  // lone 0xFF, which then turns into U+FFFD.
  return utf8_lossy(text::percent_decode(text, true));
}

// The allowed range of the byte after `lead` in a well-formed sequence.
void second_byte_range(unsigned char lead, unsigned char& low, unsigned char& high) {
  // These are the UTF-8 bounds. E0 needs A0 or more to exclude overlong three-byte forms, ED stops
  // at 9F to exclude surrogates, F0 needs 90 or more to exclude overlong four-byte forms, and F4
  // stops at 8F to stay at or below U+10FFFF.
  low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
}

std::size_t sequence_length(unsigned char lead) {
  // Continuation bytes 80-BF, the overlong leads C0 and C1, and F5-FF all fall through to 0.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // never valid as a first byte
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = sequence_length(lead);
    if (length == 1) {
      text += bytes[i++];
      continue;
    }
    if (length == 0) {
      text += REPLACEMENT;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one replacement.
    std::size_t taken = 1;
    unsigned char low, high;
    second_byte_range(lead, low, high);
    // The loop also stops at the end of the input, so a sequence cut off by the end is still one
    // replacement.
    while (taken < length && i + taken < bytes.size()) {
      auto next = static_cast<unsigned char>(bytes[i + taken]);
      if (next < low || next > high) break;
      ++taken;
      // Only the byte right after the lead has the narrower range; later bytes use the plain
      // continuation range.
      low = 0x80, high = 0xBF;
    }
    // Take "E2 41": the loop breaks with taken 1, one U+FFFD is written, i moves by 1, and the "A"
    // is kept on the next pass.
    if (taken == length)
      text.append(bytes.substr(i, length));
    else
      text += REPLACEMENT;
    // Only the bytes checked are skipped. For "E2 82" at the end, taken is 2, one replacement
    // covers both bytes, and nothing further is read.
    i += taken;
  }
  return text;
}

// insert_or_assign keeps the last value per name, so "a=1&a=2" gives a→"2". "b" with no "=" gives
// b→"". "=x" keeps the empty name with value "x".
QueryMap parse_query_map(std::string_view query) {
  QueryMap pairs;
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // This skips the empty pieces from "&&", a leading "&" or a trailing "&".
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    auto name = pair.substr(0, equals);
    auto value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    pairs.insert_or_assign(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::string_view path_of_target(std::string_view target) {
  // "/a?b#c" gives "/a", and "?x" gives "/".
  auto path = target.substr(0, target.find_first_of("?#"));
  return path.empty() ? std::string_view("/") : path;
}

std::string_view query_of_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  auto query = target.substr(mark + 1);
  // A fragment after the query is cut off: "/p?a=1#f" gives "a=1".
  return query.substr(0, query.find('#'));
}

namespace {

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                 byte == '_';
    if (plain) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first: "é" (C3 A9) becomes "%C3%A9", and "~" becomes "%7E".
      out += UPPER_HEX_DIGITS[byte >> 4];
      out += UPPER_HEX_DIGITS[byte & 0xF];
    }
  }
}

}  // namespace

// Pairs come out in the map's order, sorted by name, not in the client's order. An empty value
// still writes "name=".
std::string encode_query_map(const QueryMap& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace velkor::net
