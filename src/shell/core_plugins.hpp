#pragma once

#include "shell/app.hpp"
#include "shell/command_access.hpp"

namespace velkor::shell {

// The commands of the shell's own plugins that the page relies on: "plugin:app|version"
// and "plugin:event|listen" / "plugin:event|unlisten". Main thread. Returns false for a
// command they do not have.
bool answer_core_plugin_command(detail::AppShared& app, const CommandName& name, Invoke& invoke);

}  // namespace velkor::shell
