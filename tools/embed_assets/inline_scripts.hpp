#pragma once

#include <string_view>
#include <vector>

namespace velkor::embed_assets {

// The exact text between the opening and closing tag of every inline <script> of an HTML
// document (scripts with a src attribute are not inline). The policy hash of a script is
// taken over exactly this text, line breaks and indentation included.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace velkor::embed_assets
