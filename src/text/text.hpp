#pragma once

#include <string>
#include <string_view>

// Small helpers over ASCII text that the parsers of several layers share.
namespace velkor::text {

// `value` without the characters of `blanks` at either end; by default the spaces and tabs
// that HTTP allows around a field value.
std::string_view trim(std::string_view value, std::string_view blanks = " \t");

// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c);

// Percent escapes decoded, and with `plus_as_blank` each "+" as a blank (form data). A "%"
// not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

// Equality with ASCII letters compared case-insensitively, as HTTP compares names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace velkor::text
