/*
 * Decides whether a plugin command may run for a call site, and whether a command's JSON value
 * falls inside a scope. Both checks read the deny list before the allow list, so a matching deny
 * entry wins over any grant or allow entry.
 */
#include "shell/command_access.hpp"

#include <boost/json.hpp>

namespace velkor::shell {

namespace json = boost::json;

namespace {

bool any_matches(const std::vector<context::GlobPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (pattern.matches(label)) return true;
  return false;
}

bool grant_matches(const context::CommandGrant& grant, const CallSite& site) {
  bool origin_ok = grant.local ? site.local_origin : false;
  // A remote grant would need the calling page's address; the program grants none.
  if (!origin_ok) return false;
  return any_matches(grant.webviews, site.webview_label) ||
         any_matches(grant.windows, site.window_label);
}

// An entry is a JSON object of member name to glob text. It matches only when every member names a
// string in `value` that the glob accepts. Example: {"path":"*.txt"} matches
// {"path":"a.txt","size":3}, because members the entry does not name are ignored, but it does not
// match {"path":5}. Unreadable, empty or non-object entries never match.
bool entry_matches(std::string_view entry_json, const json::object& value) {
  boost::system::error_code error;
  json::value entry = json::parse(entry_json, error);
  if (error || !entry.is_object() || entry.get_object().empty()) return false;
  for (const auto& [name, pattern_text] : entry.get_object()) {
    const auto* actual = value.if_contains(name);
    if (!pattern_text.is_string() || !actual || !actual->is_string()) return false;
    auto pattern = context::GlobPattern::compile(pattern_text.get_string());
    if (!pattern || !pattern->matches(actual->get_string())) return false;
  }
  return true;
}

}  // namespace

// The result views into `name`. Examples: "plugin:event|listen" gives {true, "event", "listen"};
// "plugin:app" gives {true, "app", ""}; "greet" gives {false, "", "greet"}.
CommandName split_command_name(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return {false, {}, name};
  std::string_view rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {true, rest, {}};
  return {true, rest.substr(0, bar), rest.substr(bar + 1)};
}

std::expected<std::vector<const context::CommandGrant*>, std::string> authorize_plugin_command(
    const context::CommandPermissions& permissions, std::string_view key, const CallSite& site) {
  auto refused = std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  // One matching deny refuses the call before any grant is looked at.
  if (auto denied = permissions.denies.find(std::string(key)); denied != permissions.denies.end())
    for (const auto& grant : denied->second)
      if (grant_matches(grant, site)) return refused;
  auto found = permissions.grants.find(std::string(key));
  if (found == permissions.grants.end()) return refused;
  // These pointers point into `permissions.grants`, so they stay valid only while `permissions` is
  // unchanged.
  std::vector<const context::CommandGrant*> matching;
  for (const auto& grant : found->second)
    if (grant_matches(grant, site)) matching.push_back(&grant);
  if (matching.empty()) return refused;
  return matching;
}

bool scope_allows(const context::Scope& scope, std::string_view value_json) {
  boost::system::error_code error;
  json::value value = json::parse(value_json, error);
  if (error || !value.is_object()) return false;
  for (const auto& entry : scope.deny)
    if (entry_matches(entry, value.get_object())) return false;
  for (const auto& entry : scope.allow)
    if (entry_matches(entry, value.get_object())) return true;
  return false;
}

}  // namespace velkor::shell
