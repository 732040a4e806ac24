#pragma once

#include "shell/backend.hpp"

namespace velkor::shell {

// The link opener: "plugin:opener|open_url" opens an address with the system's default
// handler when the plugin's scope allows it, and its page script hands links opened in a
// new window (or clicked with Ctrl or Shift) to that command.
Plugin opener_plugin();

}  // namespace velkor::shell
