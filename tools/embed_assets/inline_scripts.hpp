#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::embed_assets {

// The exact text between the opening and closing tag of every inline <script> of an HTML
// document (scripts with a src attribute are not inline). The policy hash of a script is
// taken over exactly this text, line breaks and indentation included.
std::vector<std::string_view> inline_scripts(std::string_view html);

// The script text as the browser hashes it: its parser turns every CR LF pair and every lone
// CR into LF before the text reaches the document, so a page saved with Windows line ends
// must be hashed without them.
std::string browser_script_text(std::string_view script);

}  // namespace velkor::embed_assets
