/*
 * Answers the built-in plugin commands by name, parsing each command's JSON arguments and replying
 * through the invoke's resolver. Listen and unlisten read an event name and a numeric id, then add
 * or remove an entry in the shared listener table under the calling window's label. Each path
 * through them either rejects with an "invalid args" message or resolves, once.
 */
#include "shell/core_plugins.hpp"

#include <boost/json.hpp>
#include <limits>

namespace velkor::shell {

namespace json = boost::json;

namespace {

// Quotes and escapes `text` as a JSON string, so that replies are valid JSON values.
std::string json_text(std::string_view text) {
  return json::serialize(json::string(text));
}

// The members of a command's JSON arguments, or none when they are not an object.
std::optional<json::object> read_args(const Invoke& invoke) {
  boost::system::error_code error;
  json::value args = json::parse(invoke.message.args_json, error);
  if (error || !args.is_object()) return std::nullopt;
  return std::move(args.get_object());
}

std::optional<std::string> string_member(const json::object& args, std::string_view name) {
  const auto* value = args.if_contains(name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Accepts only whole numbers from 0 to 4294967295, so -1, 4294967296 and 3.5 all give none.
std::optional<std::uint32_t> id_member(const json::object& args, std::string_view name) {
  const auto* value = args.if_contains(name);
  if (!value) return std::nullopt;
  std::int64_t number = 0;
  if (value->is_int64())
    number = value->get_int64();
  else if (value->is_uint64() && value->get_uint64() <= std::numeric_limits<std::uint32_t>::max())
    number = static_cast<std::int64_t>(value->get_uint64());
  else
    return std::nullopt;
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// The reason becomes a JSON string such as "invalid args for <command>: invalid handler".
void reject_args(Invoke& invoke, std::string_view why) {
  invoke.resolver.reject(
      json_text("invalid args for " + invoke.message.command + ": " + std::string(why)));
}

void listen(detail::AppShared& app, Invoke& invoke) {
  auto args = read_args(invoke);
  if (!args) return reject_args(invoke, "not an object");
  auto event = string_member(*args, "event");
  if (!event || !is_valid_event_name(*event)) return reject_args(invoke, "invalid event name");
  auto handler = id_member(*args, "handler");
  if (!handler) return reject_args(invoke, "invalid handler");
  // The new id is resolved as a bare JSON number, and unlisten expects that same id under eventId.
  auto id = app.listeners.listen(invoke.message.window_label, *event, *handler);
  invoke.resolver.resolve(std::to_string(id));
}

void unlisten(detail::AppShared& app, Invoke& invoke) {
  auto args = read_args(invoke);
  if (!args) return reject_args(invoke, "not an object");
  auto event = string_member(*args, "event");
  if (!event || !is_valid_event_name(*event)) return reject_args(invoke, "invalid event name");
  auto event_id = id_member(*args, "eventId");
  if (!event_id) return reject_args(invoke, "invalid eventId");
  // Resolves with null whether or not a listener was removed.
  app.listeners.unlisten(invoke.message.window_label, *event, *event_id);
  invoke.resolver.resolve("null");
}

}  // namespace

// For any other name this returns false without touching `invoke`, which leaves the answer to the
// caller.
bool answer_core_plugin_command(detail::AppShared& app, const CommandName& name, Invoke& invoke) {
  if (name.plugin == "app" && name.command == "version") {
    invoke.resolver.resolve(json_text(app.context.package.version.text()));
    return true;
  }
  if (name.plugin == "event" && name.command == "listen") {
    listen(app, invoke);
    return true;
  }
  if (name.plugin == "event" && name.command == "unlisten") {
    unlisten(app, invoke);
    return true;
  }
  return false;
}

}  // namespace velkor::shell
