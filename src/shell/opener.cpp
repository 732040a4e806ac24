/*
 * Builds the opener plugin, whose command handler takes only "open_url" and returns false for any
 * other command. open_url reads the url from the call's JSON args, checks it against the "opener"
 * scope of the app's permissions and passes it to the system handler. Each failure rejects with a
 * JSON string; success resolves with null.
 */
#include "shell/opener.hpp"

#include <boost/json.hpp>

#include "shell/app.hpp"
#include "shell/command_access.hpp"

namespace velkor::shell {

std::string_view opener_page_script();  // scripts/opener.js

namespace {

namespace json = boost::json;

std::string json_text(std::string_view text) {
  return json::serialize(json::string(text));
}

void open_url(const AppHandle& app, Invoke& invoke) {
  boost::system::error_code error;
  // A parse error, a non-object argument, or a missing or non-string url all end in the same
  // rejection.
  json::value args = json::parse(invoke.message.args_json, error);
  const json::value* url =
      (!error && args.is_object()) ? args.get_object().if_contains("url") : nullptr;
  if (!url || !url->is_string()) {
    invoke.resolver.reject(json_text("invalid args for plugin:opener|open_url: url is missing"));
    return;
  }
  std::string address(url->get_string());
  const auto& scopes = app.context().permissions.plugin_scopes;
  auto scope = scopes.find("opener");
  json::object request{{"url", address}};
  // The scope judges the serialized object {"url": address}; with no "opener" scope, every address
  // is refused.
  if (scope == scopes.end() || !scope_allows(scope->second, json::serialize(request))) {
    invoke.resolver.reject(json_text("Not allowed to open url " + address));
    return;
  }
  if (auto opened = app.open_with_system_handler(address); !opened) {
    invoke.resolver.reject(json_text(opened.error()));
    return;
  }
  invoke.resolver.resolve("null");
}

}  // namespace

Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.page_script = std::string(opener_page_script());
  plugin.handle_command = [](const AppHandle& app, std::string_view command, Invoke& invoke) {
    if (command != "open_url") return false;
    open_url(app, invoke);
    return true;
  };
  return plugin;
}

}  // namespace velkor::shell
