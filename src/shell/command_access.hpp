#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"

namespace velkor::shell {

// A command name split into its parts: "plugin:<plugin>|<command>" for a plugin command,
// anything else for one of the program's own commands.
struct CommandName {
  bool is_plugin = false;
  std::string_view plugin;
  std::string_view command;
};
CommandName split_command_name(std::string_view name);

// Where a call comes from.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_origin = false;  // the page is the application's own content
};

// The grants that let `key` (a plugin command's full name) run for a call from `site`;
// refuses with "Command <key> not allowed by ACL" when none does.
std::expected<std::vector<const context::CommandGrant*>, std::string> authorize_plugin_command(
    const context::CommandPermissions& permissions, std::string_view key, const CallSite& site);

// Whether the JSON text `value` is allowed by `scope`: some allow entry, and no deny
// entry, is an object whose every member is a string pattern matching the same member of
// `value`.
bool scope_allows(const context::Scope& scope, std::string_view value_json);

}  // namespace velkor::shell
