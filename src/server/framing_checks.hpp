#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkor::server {

// What a check says after the bytes it has seen so far.
enum class CheckState { more, malformed, done };

// The line ends of a request head, checked before the HTTP parser sees the bytes: every line
// ends with CRLF, and no CR or LF stands alone. Beast's parser, once it has had to wait for
// more bytes, waits for the blank line and would hang on a head whose lines end in a bare LF.
class HeadLineCheck {
 public:
  // Looks at the next bytes of the stream. On `done`, `used` is how many of them belong to
  // the head (up to its blank line); otherwise all of them were looked at.
  CheckState feed(std::string_view bytes, std::size_t& used);

 private:
  bool after_cr_ = false;
  bool saw_line_ = false;        // a non-empty line has ended: a blank line ends the head
  std::size_t line_length_ = 0;  // bytes of the current line, CR aside
};

// The syntax of a chunked body (RFC 9112, section 7.1), checked before the HTTP parser sees
// the bytes: chunk sizes in hexadecimal, extensions as tokens or quoted strings, CRLF after
// every line and chunk, trailer lines of visible characters. Beast's parser waits for ever on
// a chunk line ended by a bare LF or on an extension's quote that never closes.
class ChunkedBodyCheck {
 public:
  // As HeadLineCheck::feed; `done` comes after the blank line that ends the trailers.
  CheckState feed(std::string_view bytes, std::size_t& used);

 private:
  enum class Step {
    size_first,     // the first hex digit of a chunk size
    size,           // further hex digits
    size_space,     // blanks after the size or a value, before ";" or CR
    ext_name_lead,  // blanks after ";"
    ext_name,       // the extension's name
    ext_name_space,
    ext_value_lead,  // blanks after "="
    ext_token,
    ext_quoted,
    ext_quoted_pair,
    line_lf,  // the LF of a chunk line
    data,
    data_cr,
    data_lf,
    trailer_start,  // a trailer line, or the blank line that ends the body
    trailer,
    trailer_lf,
    final_lf,
  };

  CheckState step(unsigned char c);

  Step step_ = Step::size_first;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;  // data bytes still to come in the current chunk
};

}  // namespace velkor::server
