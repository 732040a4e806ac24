#pragma once

#include <string>
#include <string_view>

namespace velkor::events {

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other characters below 0x20 as
// \u00xx in lower case, everything else as its UTF-8 bytes ("/" included). A byte that is
// not part of valid UTF-8 becomes U+FFFD, so that the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends `text` between double quotes for a diagnostic line: \" \\ \n \r \t \0, other
// control characters as \u{1b}; invalid UTF-8 bytes become U+FFFD.
void append_debug_string(std::string& out, std::string_view text);

}  // namespace velkor::events
