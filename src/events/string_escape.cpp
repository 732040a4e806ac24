/*
 * Escapes text for two outputs, JSON strings and diagnostic lines, through one shared UTF-8 walk.
 * next_code_point decodes one character or marks one bad byte, and append_escaped lets a
 * per-output callback either write an escape or decline. Declined characters are copied as their
 * original bytes, and bad bytes are replaced by REPLACEMENT, so invalid input never reaches the
 * output as it is.
 */
#include "events/string_escape.hpp"

#include "text/utf8_lead.hpp"

#include <cstddef>
#include <cstdint>

namespace velkor::events {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the text
  bool valid;
};

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at the start of `text` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF). An invalid sequence takes one byte.
CodePoint next_code_point(std::string_view text) {
  // Reads the byte at i as unsigned, so that values from 0x80 upward compare as intended.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  auto allowed = velkor::text::utf8_lead(lead);
  // A lead byte that utf8_lead does not accept fails on its own, taking one byte.
  if (!allowed) return {0xFFFD, 1, false};
  std::size_t length = static_cast<std::size_t>(allowed->continuation_bytes) + 1;
  unsigned char low = allowed->second_lowest, high = allowed->second_highest;
  // The length check comes first so that no byte past the end is read; the second byte must also
  // lie within the range utf8_lead gives for this lead.
  if (text.size() < length || byte(1) < low || byte(1) > high) return {0xFFFD, 1, false};
  // Keeps the lead's payload bits: for a two-byte sequence the mask is 0x7F >> 2 = 0x1F, so lead
  // 0xC3 keeps 0x03, and continuation 0xA9 then adds its low six bits 0x29, giving 0x03 << 6 |
  // 0x29 = 0xE9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    // A broken sequence consumes only its lead, so the following byte is examined again as a
    // possible start.
    if (!is_continuation(byte(i))) return {0xFFFD, 1, false};
    value = value << 6 | (byte(i) & 0x3F);
  }
  return {value, length, true};
}

// Calls `escape(code_point)` for every character; when it returns false, the character's
// UTF-8 bytes are copied as they are.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  while (!text.empty()) {
    auto next = next_code_point(text);
    // Invalid bytes are offered to the callback as 0xFFFD, which neither callback escapes, so they
    // always reach the REPLACEMENT branch.
    if (!escape(next.value)) {
      if (next.valid)
        out.append(text.substr(0, next.length));
      else
        out.append(REPLACEMENT);
    }
    text.remove_prefix(next.length);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, [&](char32_t c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return true;
      case '\\':
        out += "\\\\";
        return true;
      case '\b':
        out += "\\b";
        return true;
      case '\t':
        out += "\\t";
        return true;
      case '\n':
        out += "\\n";
        return true;
      case '\f':
        out += "\\f";
        return true;
      case '\r':
        out += "\\r";
        return true;
      default:
        if (c >= 0x20) return false;
        out += "\\u00";
        out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 0xF];
        return true;
    }
  });
  out += '"';
}

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, [&](char32_t c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return true;
      case '\\':
        out += "\\\\";
        return true;
      case '\n':
        out += "\\n";
        return true;
      case '\r':
        out += "\\r";
        return true;
      case '\t':
        out += "\\t";
        return true;
      case '\0':
        out += "\\0";
        return true;
      default: {
        // Covers both control ranges, 0x00 to 0x1F and 0x7F to 0x9F.
        bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!control) return false;
        out += "\\u{";
        if (c >= 0x10) out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 0xF];
        out += '}';
        return true;
      }
    }
  });
  out += '"';
}

}  // namespace velkor::events
