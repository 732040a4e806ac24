/*
 * Reads a port number from an environment variable. read_port_from_env falls back to the default
 * when the variable is unset or fails is_valid_utf8, which walks the text with decode_utf8_at.
 * Otherwise parse_port trims Unicode white space with the same decoder, accepts one optional "+"
 * and then needs decimal digits whose value is at most 65535. A value that fails is reported on
 * standard error before the default is used.
 */
#include "env/env_ports.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace velkor {

namespace {

// Decodes one code point of valid UTF-8 starting at `text[at]` and says how many bytes
// it took; nullopt when the bytes there are not a well-formed sequence.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t at, std::size_t& size) {
  // Reading bytes as unsigned char keeps the range comparisons below free of sign problems.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    size = 1;
    return lead;
  }
  char32_t min;
  // Lead bytes 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 upward fall
  // to the else branch and are rejected.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed.
  if (at + size > text.size()) return std::nullopt;
  // `0x7F >> size` keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For
  // C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t point = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong encodings (below `min`), values past 0x10FFFF and surrogate halves are all rejected.
  if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
  return point;
}

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> WHITE_SPACE = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : WHITE_SPACE)
    if (w == c) return true;
  return false;
}

// Start of the last code point that ends at `end` (exclusive) in valid UTF-8.
std::size_t previous_code_point(std::string_view text, std::size_t end) {
  // Precondition: `end > 0`. Steps back over continuation bytes but never before index 0.
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0, size = 0;
  while (begin < text.size()) {
    auto c = decode_utf8_at(text, begin, size);
    // A malformed sequence stops trimming instead of failing; parse_port's digit check then
    // rejects whatever is left.
    if (!c || !is_unicode_white_space(*c)) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_code_point(text, end);
    auto c = decode_utf8_at(text, start, size);
    if (!c || !is_unicode_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0, size = 0;
  while (at < text.size()) {
    if (!decode_utf8_at(text, at, size)) return false;
    at += size;
  }
  return true;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  std::string_view digits = trim_unicode_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  // The check after each digit keeps `value` at most 65535 * 10 + 9, well inside 32 bits, so
  // "99999" fails without overflow. Leading zeros such as "065535" are accepted.
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::uint16_t read_port_from_env(const char* name, std::uint16_t default_port) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return default_port;
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return default_port;
  std::uint16_t port = 0;
  if (parse_port(value, port)) return port;
  // Only reached for UTF-8 text that is not a port, so the raw value is printed as it stands.
  std::fprintf(stderr, "%s=%s is not a valid u16; using %u\n", name, raw,
               static_cast<unsigned>(default_port));
  return default_port;
}

}  // namespace velkor
