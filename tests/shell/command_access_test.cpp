/*
 * Checks how shell commands are gated. Command names are split into plugin and command, plugin
 * commands are authorized against grants and denies for a call site, and plugin scopes check the
 * URL in a request's JSON. The real permissions come from main_window_permissions, and the smaller
 * tests build CommandPermissions by hand to isolate one rule each.
 */
#include "shell/command_access.hpp"

#include <gtest/gtest.h>

#include "context/app_context.hpp"

namespace velkor::shell {
namespace {

using context::CommandGrant;
using context::CommandPermissions;
using context::GlobPattern;

// Test patterns are expected to compile, and value() ends the test if one does not.
GlobPattern pattern(const char* text) {
  return GlobPattern::compile(text).value();
}

CommandGrant grant_for_window(const char* window) {
  CommandGrant grant;
  grant.windows.push_back(pattern(window));
  return grant;
}

// The window label, webview label and local flag of a call from the program's own main window.
const CallSite MAIN_LOCAL{"main", "main", true};

// The "plugin:" prefix is case-sensitive. Without a '|', the text after the prefix is the plugin
// and the command is empty.
TEST(SplitCommandName, PluginCommandsAndOwnCommands) {
  auto plugin = split_command_name("plugin:event|listen");
  EXPECT_TRUE(plugin.is_plugin);
  EXPECT_EQ(plugin.plugin, "event");
  EXPECT_EQ(plugin.command, "listen");
  auto own = split_command_name("get_proxy_state");
  EXPECT_FALSE(own.is_plugin);
  EXPECT_EQ(own.command, "get_proxy_state");
  EXPECT_FALSE(split_command_name("Plugin:event|listen").is_plugin);
  auto no_bar = split_command_name("plugin:event");
  EXPECT_TRUE(no_bar.is_plugin);
  EXPECT_EQ(no_bar.plugin, "event");
  EXPECT_EQ(no_bar.command, "");
}

// Command keys match exactly, with no case folding or trimming. Only a local call whose window and
// webview are both "main" passes, and unknown plugins or commands are refused.
TEST(AuthorizePluginCommand, TheProgramsGrantsPassOnlyForTheLocalWindowMain) {
  const CommandPermissions permissions = context::main_window_permissions().value();
  struct Case {
    const char* key;
    CallSite site;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:app|version", MAIN_LOCAL, true},
      {"plugin:event|listen", MAIN_LOCAL, true},
      {"plugin:event|unlisten", MAIN_LOCAL, true},
      {"plugin:opener|open_url", MAIN_LOCAL, true},
      {"plugin:window|close", MAIN_LOCAL, false},
      {"plugin:opener|open_path", MAIN_LOCAL, false},
      {"plugin:nosuch|thing", MAIN_LOCAL, false},
      {"plugin:app|Version", MAIN_LOCAL, false},
      {"plugin:app|version ", MAIN_LOCAL, false},
      {"plugin:app|version", {"main", "main", false}, false},
      {"plugin:app|version", {"other", "other", true}, false},
      {"plugin:app|version", {"Main", "Main", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.site.window_label));
    auto granted = authorize_plugin_command(permissions, c.key, c.site);
    EXPECT_EQ(granted.has_value(), c.allowed);
    if (!granted) {
      // Every refusal carries the same message, built from the key as it was given.
      EXPECT_EQ(granted.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

// A grant may name webviews instead of windows: "view-1" matches "view-*" while the window "x"
// matches nothing. A deny for the same key outweighs the grant.
TEST(AuthorizePluginCommand, WebViewPatternsAndDenialsCount) {
  CommandPermissions permissions;
  CommandGrant by_webview;
  by_webview.webviews.push_back(pattern("view-*"));
  permissions.grants["plugin:a|b"].push_back(by_webview);
  permissions.grants["plugin:a|c"].push_back(grant_for_window("main"));
  permissions.denies["plugin:a|c"].push_back(grant_for_window("main"));

  EXPECT_TRUE(authorize_plugin_command(permissions, "plugin:a|b", {"x", "view-1", true}));
  EXPECT_FALSE(authorize_plugin_command(permissions, "plugin:a|b", {"x", "other", true}));
  EXPECT_FALSE(authorize_plugin_command(permissions, "plugin:a|c", MAIN_LOCAL));
}

// A grant marked remote, bound to a URL pattern, does not authorize a local call even from the
// window it names.
TEST(AuthorizePluginCommand, ARemoteGrantNeverPassesALocalCall) {
  CommandPermissions permissions;
  CommandGrant remote = grant_for_window("main");
  remote.local = false;
  remote.remote_url = pattern("https://*");
  permissions.grants["plugin:a|b"].push_back(remote);
  EXPECT_FALSE(authorize_plugin_command(permissions, "plugin:a|b", MAIN_LOCAL));
}

// Only https, http, mailto and tel pass, with the scheme in lowercase. "https:" without "//",
// file, javascript, ftp and an empty URL are refused.
TEST(ScopeAllows, TheLinkOpenersScope) {
  const auto opener = context::main_window_permissions().value().plugin_scopes.at("opener");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/a?b#c", true},  {"http://127.0.0.1:9/", true},
      {"mailto:someone@example.org", true}, {"tel:+33123456789", true},
      {"file:///etc/hostname", false},      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},       {"https:example.org", false},
      {"ftp://example.org", false},         {"", false},
  };
  for (const auto& c : cases) {
    // The URL is put into a JSON object under "url", the form scope_allows reads.
    std::string request = std::string(R"({"url":")") + c.url + "\"}";
    EXPECT_EQ(scope_allows(opener, request), c.allowed) << c.url;
  }
}

// Deny entries win over allow entries. A non-string or missing url, text that is not JSON, and an
// empty scope are all refused.
TEST(ScopeAllows, DenyEntriesWinAndOddValuesAreRefused) {
  context::Scope scope{{R"({"url":"https://*"})"}, {R"({"url":"https://bad.example/*"})"}};
  EXPECT_TRUE(scope_allows(scope, R"({"url":"https://good.example/"})"));
  EXPECT_FALSE(scope_allows(scope, R"({"url":"https://bad.example/x"})"));
  EXPECT_FALSE(scope_allows(scope, R"({"url":5})"));
  EXPECT_FALSE(scope_allows(scope, R"({"other":"https://good.example/"})"));
  EXPECT_FALSE(scope_allows(scope, "not json"));
  EXPECT_FALSE(scope_allows(context::Scope{}, R"({"url":"https://good.example/"})"));
}

}  // namespace
}  // namespace velkor::shell
