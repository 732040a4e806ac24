/*
 * Validates the framing of raw request bytes before the HTTP parser sees them. HeadLineCheck
 * requires CRLF line ends and finds the blank line that ends a head. ChunkedBodyCheck walks a
 * chunked body through the state held in step_. Both keep their position across calls to feed, so
 * a message may be split anywhere between reads. On done, `used` stops right after the final LF,
 * leaving any later bytes to the caller. Chunk data is skipped in bulk by feed, and every other
 * byte goes through step.
 */
#include "server/framing_checks.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace velkor::server {

namespace {

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

// tchar of RFC 9110: the characters of a token.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// qdtext of RFC 9110: what a quoted string holds besides its escapes.
bool is_quoted_text(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

// Visible characters, blanks and obs-text: what a field line may hold.
bool is_field_line_char(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

}  // namespace

CheckState HeadLineCheck::feed(std::string_view bytes, std::size_t& used) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // after_cr_ must match whether this byte is LF. "a\n" fails because an LF arrives with
    // after_cr_ false. "\rX" fails because a non-LF follows a CR.
    if (after_cr_ != (c == '\n')) return CheckState::malformed;  // a bare CR or a bare LF
    after_cr_ = c == '\r';
    if (c == '\r') continue;
    if (c != '\n') {
      ++line_length_;
      continue;
    }
    // A CRLF before any non-empty line does not end the head. Only a blank line after a real line
    // does, so "\r\nGET / HTTP/1.1\r\n\r\n" ends at its last CRLF.
    if (line_length_ == 0 && saw_line_) {
      used = i + 1;
      return CheckState::done;
    }
    saw_line_ = saw_line_ || line_length_ > 0;
    line_length_ = 0;
  }
  used = bytes.size();
  return CheckState::more;
}

CheckState ChunkedBodyCheck::feed(std::string_view bytes, std::size_t& used) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (step_ == Step::data) {
      // The data itself may hold anything: skip over it.
      auto skipped = static_cast<std::size_t>(
          std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(bytes.size() - i)));
      i += skipped;
      left_ -= skipped;
      if (left_ == 0) step_ = Step::data_cr;
      continue;
    }
    // A `more` verdict does not return; the loop goes on with the next byte.
    auto state = step(static_cast<unsigned char>(bytes[i++]));
    if (state == CheckState::malformed) return state;
    if (state == CheckState::done) {
      used = i;
      return state;
    }
  }
  used = bytes.size();
  return CheckState::more;
}

CheckState ChunkedBodyCheck::step(unsigned char c) {
  switch (step_) {
    case Step::size_first:
    case Step::size: {
      int digit = text::hex_value(static_cast<char>(c));
      if (digit >= 0) {
        // Refuses a digit only when size_ * 16 + 15 could exceed 64 bits. Leading zeros keep size_
        // at 0, so any number of them passes; 16 significant hex digits fit and a 17th is refused.
        if (size_ > (UINT64_MAX >> 4)) return CheckState::malformed;  // too large to count
        size_ = size_ * 16 + static_cast<unsigned>(digit);
        step_ = Step::size;
        return CheckState::more;
      }
      // A chunk line must begin with a digit. A non-digit after digits falls through and is judged
      // as what follows the size.
      if (step_ == Step::size_first) return CheckState::malformed;
      [[fallthrough]];
    }
    case Step::size_space:
      // After the size or an extension: blanks, then ";" for another extension or the CR.
      if (is_blank(c)) {
        step_ = Step::size_space;
      } else if (c == ';') {
        step_ = Step::ext_name_lead;
      } else if (c == '\r') {
        step_ = Step::line_lf;
      } else {
        return CheckState::malformed;
      }
      return CheckState::more;
    case Step::ext_name_lead:
      if (is_blank(c)) return CheckState::more;
      if (!is_token_char(c)) return CheckState::malformed;
      step_ = Step::ext_name;
      return CheckState::more;
    case Step::ext_name:
    case Step::ext_name_space:
      // Once blanks follow the name, further token characters are refused; only "=" or what
      // size_space takes may come.
      if (step_ == Step::ext_name && is_token_char(c)) return CheckState::more;
      if (is_blank(c)) {
        step_ = Step::ext_name_space;
        return CheckState::more;
      }
      if (c == '=') {
        step_ = Step::ext_value_lead;
        return CheckState::more;
      }
      // An extension without a value: the byte is judged again as if it followed the size, so ";",
      // a blank or CR each work.
      step_ = Step::size_space;
      return step(c);
    case Step::ext_value_lead:
      if (is_blank(c)) return CheckState::more;
      if (c == '"') {
        step_ = Step::ext_quoted;
      } else if (is_token_char(c)) {
        step_ = Step::ext_token;
      } else {
        return CheckState::malformed;
      }
      return CheckState::more;
    case Step::ext_token:
      if (is_token_char(c)) return CheckState::more;
      step_ = Step::size_space;
      return step(c);
    case Step::ext_quoted:
      if (c == '"') {
        step_ = Step::size_space;
      } else if (c == '\\') {
        step_ = Step::ext_quoted_pair;
      } else if (!is_quoted_text(c)) {
        return CheckState::malformed;  // a CR or LF inside the quotes among others
      }
      return CheckState::more;
    case Step::ext_quoted_pair:
      if (!is_quoted_text(c) && c != '"' && c != '\\') return CheckState::malformed;
      step_ = Step::ext_quoted;
      return CheckState::more;
    case Step::line_lf:
      if (c != '\n') return CheckState::malformed;
      // The size moves into left_ and size_ restarts for the next chunk line. A size of 0 is the
      // last chunk, and trailers follow it.
      left_ = size_;
      size_ = 0;
      step_ = left_ == 0 ? Step::trailer_start : Step::data;
      return CheckState::more;
    case Step::data:
      return CheckState::more;  // handled in feed
    case Step::data_cr:
      if (c != '\r') return CheckState::malformed;
      step_ = Step::data_lf;
      return CheckState::more;
    case Step::data_lf:
      if (c != '\n') return CheckState::malformed;
      step_ = Step::size_first;
      return CheckState::more;
    case Step::trailer_start:
      // A CR at the start of a line begins the blank line that ends the body.
      if (c == '\r') {
        step_ = Step::final_lf;
        return CheckState::more;
      }
      step_ = Step::trailer;
      [[fallthrough]];
    case Step::trailer:
      if (c == '\r') {
        step_ = Step::trailer_lf;
        return CheckState::more;
      }
      // LF is below 0x20, so a bare LF inside a trailer line is refused.
      return is_field_line_char(c) ? CheckState::more : CheckState::malformed;
    case Step::trailer_lf:
      if (c != '\n') return CheckState::malformed;
      step_ = Step::trailer_start;
      return CheckState::more;
    case Step::final_lf:
      return c == '\n' ? CheckState::done : CheckState::malformed;
  }
  return CheckState::malformed;
}

}  // namespace velkor::server
