#pragma once

#include <string_view>

// Small helpers over ASCII text that the parsers of several layers share.
namespace velkor::text {

// `value` without the characters of `blanks` at either end; by default the spaces and tabs
// that HTTP allows around a field value.
std::string_view trim(std::string_view value, std::string_view blanks = " \t");

// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c);

// Equality with ASCII letters compared case-insensitively, as HTTP compares names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace velkor::text
