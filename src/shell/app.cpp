#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "sync/fatal_stop.hpp"

namespace velkor::shell {

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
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
  return shared_->backend->emit(event, payload_json);
}

void AppHandle::exit(int code) const {
  shared_->backend->exit(code);
}

void App::dispatch_invoke(Invoke invoke) const {
  auto handle = AppHandle(shared_);
  bool handled = shared_->command_handler && shared_->command_handler(handle, invoke);
  if (!handled)
    invoke.resolver.reject(json_string("Command " + invoke.message.command + " not found"));
}

void App::run(RunCallback callback) {
  BackendHooks hooks;
  hooks.on_started = [this] {
    sync::run_or_exit_fatally([this] {
      if (!shared_->setup) return;
      if (auto ready = shared_->setup(*this); !ready)
        sync::fatal_stop("the setup hook failed: " + ready.error());
    });
  };
  hooks.on_run_event = [this, callback = std::move(callback)](RunEvent& event) {
    sync::run_or_exit_fatally([&] { callback(AppHandle(shared_), event); });
  };
  hooks.on_invoke = [this](Invoke invoke) {
    sync::run_or_exit_fatally([&] { dispatch_invoke(std::move(invoke)); });
  };
  shared_->backend->run(shared_->context, shared_->plugins, std::move(hooks));
  std::abort();  // the backend's loop ends the process itself
}

Builder& Builder::setup(SetupHook hook) {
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
