#pragma once

#include <string_view>

namespace velkor::shell::gtk {

// The script world in which the shell's side of the bridge runs, and the name under
// which its command handler is registered there.
inline constexpr const char* BRIDGE_WORLD = "velkor";
inline constexpr const char* COMMAND_HANDLER = "velkor";

// Placed in the page's world: defines window.__VELKOR_BRIDGE__.
std::string_view page_bridge_script();
// Placed in the bridge world: relays commands to the shell and events to the page.
std::string_view isolated_world_script();

}  // namespace velkor::shell::gtk
