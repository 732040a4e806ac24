#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "context/app_context.hpp"
#include "shell/backend.hpp"
#include "shell/event_listeners.hpp"
#include "shell/invoke.hpp"
#include "shell/run_event.hpp"

namespace velkor::shell {

// Values registered once by type and looked up by type by the commands.
class StateRegistry {
 public:
  // One value per type: a second value of the same type is refused.
  template <class T>
  bool manage(T value) {
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  const T* try_get() const {
    auto found = values_.find(std::type_index(typeid(T)));
    return found == values_.end() ? nullptr : std::any_cast<T>(&found->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

class App;
class AppHandle;

// Returns the handled flag: false leaves the call to the shell, which refuses it.
using CommandHandler = std::function<bool(const AppHandle&, Invoke&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunCallback = std::function<void(const AppHandle&, RunEvent&)>;

namespace detail {
struct AppShared {
  context::AppContext context;
  std::unique_ptr<Backend> backend;
  StateRegistry state;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler command_handler;
  EventListeners listeners;
};
}  // namespace detail

// The event names the page may listen to: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// A copyable reference to the running application, usable from any thread.
class AppHandle {
 public:
  // Sends a named event with a JSON payload to every web view. Any thread; never waits
  // for the main thread.
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) const;

  // Ends the application with `code`. Any thread.
  void exit(int code) const;

  // Opens `url` with the system's default handler. Any thread.
  std::expected<void, std::string> open_with_system_handler(std::string_view url) const;

  // The managed value of type T; nullptr when none was registered.
  template <class T>
  const T* try_state() const {
    return shared_->state.try_get<T>();
  }

  const context::AppContext& context() const { return shared_->context; }

 private:
  friend class App;
  explicit AppHandle(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::AppShared> shared_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(shared_); }

  // Main thread. Runs the event loop: the setup hook once, then `callback` with every
  // run event. Never returns; the process ends with the application's exit code.
  [[noreturn]] void run(RunCallback callback);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}
  void dispatch_invoke(Invoke invoke) const;

  std::shared_ptr<detail::AppShared> shared_;
};

class Builder {
 public:
  Builder() = default;  // the shell's default settings

  template <class T>
  Builder& manage(T value) {
    state_.manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);

  // Fails when the context describes no window the backend can create.
  std::expected<App, std::string> build(context::AppContext context);

 private:
  StateRegistry state_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandHandler command_handler_;
};

}  // namespace velkor::shell
