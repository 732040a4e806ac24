#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/glob_pattern.hpp"

namespace velkor::context {

// Where a call may come from: the application's own content, or pages at addresses that
// match a pattern.
struct LocalOrigin {};
struct RemoteOrigin {
  GlobPattern url;
};

// One permission for one plugin command, as the window's capability grants it.
struct CommandGrant {
  std::vector<GlobPattern> windows;   // window labels
  std::vector<GlobPattern> webviews;  // web-view labels
  bool local = true;                  // false: only from `remote_url`
  std::optional<GlobPattern> remote_url;
  std::optional<std::uint32_t> scope;  // index into the per-command scope table
};

// JSON values (as text) that a plugin command is allowed or denied to act on.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The resolved permissions of the application's windows, fixed at build time.
struct CommandPermissions {
  // "plugin:<plugin>|<command>" → the grants that allow it.
  std::map<std::string, std::vector<CommandGrant>> grants;
  std::map<std::string, std::vector<CommandGrant>> denies;
  std::map<std::uint32_t, Scope> command_scopes;
  std::map<std::string, Scope> plugin_scopes;  // plugin name → scope for all its commands
  bool own_commands_have_permissions = false;
};

// The permissions of the window "main": the shell's default sets and the link opener's.
// Fails only when a fixed pattern does not compile.
std::expected<CommandPermissions, std::string> main_window_permissions();

}  // namespace velkor::context
