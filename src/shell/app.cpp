/*
 * Implements the application shell. A builder collects state, plugins, a setup hook and a command
 * handler into one shared record, and App runs the backend's loop with hooks that call back into
 * that record. Each page call goes through dispatch_invoke, which refuses other origins, sends the
 * program's own commands to the command handler, and checks grants before trying core and
 * registered plugins. AppHandle shares the record and validates events before passing them to the
 * backend.
 */
#include "shell/app.hpp"

#include <boost/json.hpp>
#include <cstdlib>

#include "shell/command_access.hpp"
#include "shell/core_plugins.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor::shell {

namespace {

// Serializes text as a quoted, escaped JSON string, the form every rejection below takes.
std::string json_text(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

bool is_json(std::string_view text) {
  boost::system::error_code error;
  // The error-code overload reports bad JSON without throwing; any JSON value, not only an object,
  // passes.
  boost::json::parse(text, error);
  return !error;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Only ASCII ranges count: "server/status" passes, while "a b" and any non-ASCII byte fail.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                 std::string_view payload_json) const {
  if (!is_valid_event_name(event))
    return std::unexpected("invalid event name: " + std::string(event));
  if (!is_json(payload_json)) return std::unexpected("the payload is not JSON");
  return shared_->backend->emit(event, payload_json);
}

void AppHandle::exit(int code) const {
  shared_->backend->exit(code);
}

std::expected<void, std::string> AppHandle::open_with_system_handler(std::string_view url) const {
  return shared_->backend->open_with_system_handler(url);
}

void App::dispatch_invoke(Invoke invoke) const {
  auto handle = AppHandle(shared_);
  const InvokeMessage& message = invoke.message;
  const CallSite site{message.window_label, message.window_label, message.origin == APP_ORIGIN};
  // Only the application's own pages may call anything at all: a page of any other origin
  // shown in the window is refused every command, its own ones included.
  if (!site.local_origin) {
    invoke.resolver.reject(json_text("Command " + message.command + " not allowed by ACL"));
    return;
  }
  auto not_found = [&] {
    invoke.resolver.reject(json_text("Command " + message.command + " not found"));
  };

  const CommandName name = split_command_name(message.command);
  if (!name.is_plugin) {
    // The program's own commands need no grant.
    bool handled = shared_->command_handler && shared_->command_handler(handle, invoke);
    if (!handled) not_found();
    return;
  }
  // The grant is checked before the plugin is looked up.
  auto granted = authorize_plugin_command(shared_->context.permissions, message.command, site);
  if (!granted) {
    invoke.resolver.reject(json_text(granted.error()));
    return;
  }
  // Core plugins answer before registered ones. Registered plugins are tried in registration
  // order, and the first whose name matches and whose handler returns true ends the search.
  if (answer_core_plugin_command(*shared_, name, invoke)) return;
  for (const auto& plugin : shared_->plugins)
    if (plugin.name == name.plugin && plugin.handle_command &&
        plugin.handle_command(handle, name.command, invoke))
      return;
  not_found();
}

void App::run(RunCallback callback) {
  BackendHooks hooks;
  hooks.on_started = [this] {
    sync::run_or_exit_fatally([this] {
      if (!shared_->setup) return;
      // A setup failure stops the program with its text; having no setup hook is not a failure.
      if (auto ready = shared_->setup(*this); !ready)
        sync::fatal_stop("the setup hook failed: " + ready.error());
    });
  };
  hooks.on_run_event = [this, callback = std::move(callback)](RunEvent& event) {
    // The callback gets a fresh handle over the same shared record for each event.
    sync::run_or_exit_fatally([&] { callback(AppHandle(shared_), event); });
  };
  hooks.on_invoke = [this](Invoke invoke) {
    sync::run_or_exit_fatally([&] { dispatch_invoke(std::move(invoke)); });
  };
  hooks.listeners = [this](std::string_view label, std::string_view event) {
    return shared_->listeners.targets(label, event);
  };
  hooks.on_page_replaced = [this](std::string_view label) {
    // A replaced page loses the listeners recorded for its window label.
    shared_->listeners.forget_window(label);
  };
  shared_->backend->run(shared_->context, shared_->plugins, std::move(hooks));
  std::abort();  // the backend's loop ends the process itself
}

Builder& Builder::setup(SetupHook hook) {
  // A later call replaces the earlier hook, as invoke_handler does; plugin appends instead.
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> Builder::build(context::AppContext context) {
  // This is checked before a backend is made, so no backend is created for a context without
  // windows.
  if (context.app.windows.empty()) return std::unexpected("the context describes no window");
  auto shared = std::make_shared<detail::AppShared>();
  shared->context = std::move(context);
  shared->backend = make_default_backend();
  if (!shared->backend) return std::unexpected("no window system is available");
  shared->state = std::move(state_);
  shared->plugins = std::move(plugins_);
  shared->setup = std::move(setup_);
  shared->command_handler = std::move(command_handler_);
  return App(std::move(shared));
}

}  // namespace velkor::shell
