#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velkor::context {

// A shell-style pattern matched against a whole text, case-sensitively: "*" stands for
// any run of characters ("/" included), "?" for one character, "[…]" for one character of
// a class ("[a-z]", "[!0-9]" or "[^0-9]" for its complement); "\" takes the next
// character literally.
class GlobPattern {
 public:
  // Fails when a class is not closed.
  static std::expected<GlobPattern, std::string> compile(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velkor::context
