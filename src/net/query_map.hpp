#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velkor::net {

// A request's query decoded as form data: one value per name (the last one given).
// The order of the client's pairs is not kept.
using QueryMap = std::map<std::string, std::string>;

// Decodes `query` (the text after "?", without it): "&" separates pairs, the first "="
// splits name and value, "+" is a blank, percent escapes are decoded, bytes that are not
// UTF-8 become U+FFFD, empty pairs are skipped.
QueryMap parse_query_map(std::string_view query);

// The path of an origin-form request target as received: no query, not percent-decoded, "/" when
// the target has an empty path.
std::string_view path_of_target(std::string_view target);

// The query part of a request target: the text after the first "?", empty when none.
std::string_view query_of_target(std::string_view target);

// `pairs` written back as form data: "name=value" joined by "&", blanks as "+", every byte
// other than ASCII letters, digits and "*-._" percent-escaped. Empty for an empty map.
std::string encode_query_map(const QueryMap& pairs);

// `bytes` as UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velkor::net
