#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/invoke.hpp"
#include "shell/run_event.hpp"

namespace velkor::shell {

// The origin of the pages the shell serves from the embedded assets. Calls from any other
// origin are refused.
inline constexpr std::string_view APP_SCHEME = "velkor";
inline constexpr std::string_view APP_ORIGIN = "velkor://localhost";

class AppHandle;

// A part of the shell added by name: the script it places in every page and the
// commands "plugin:<name>|<command>" it answers once the call is granted.
struct Plugin {
  std::string name;
  std::string page_script;  // empty: none
  // Main thread. Returns false for a command the plugin does not know.
  std::function<bool(const AppHandle&, std::string_view command, Invoke&)> handle_command;
};

// One page callback that listens to an event: the page registered `callback` and was
// answered `event_id` when it started listening.
struct ListenerTarget {
  std::uint32_t event_id;
  std::uint32_t callback;
};

// What the platform-neutral shell asks of the loop it runs on. Every hook runs on the main
// thread, `on_started` once before any other.
struct BackendHooks {
  std::function<void()> on_started;
  std::function<void(RunEvent&)> on_run_event;
  std::function<void(Invoke)> on_invoke;
  // The callbacks of window `label` that listen to `event`.
  std::function<std::vector<ListenerTarget>(std::string_view label, std::string_view event)>
      listeners;
  // Window `label` shows a new document: the callbacks of the old one are gone.
  std::function<void(std::string_view label)> on_page_replaced;
};

// The window system behind the shell: the GTK/WebKitGTK backend in the program, the test
// shell in the core tests. Each executable links exactly one `make_default_backend`.
class Backend {
 public:
  virtual ~Backend() = default;

  // Main thread. Creates the windows of `context` with the page scripts of `plugins`, runs
  // the event loop and ends the process when the application exits; never returns.
  [[noreturn]] virtual void run(const context::AppContext& context,
                                const std::vector<Plugin>& plugins, BackendHooks hooks) = 0;

  // Any thread; never waits for the main thread. Delivers a named event with a JSON
  // payload to the listeners of every web view.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;

  // Any thread: ends the application with `code` once the event loop sees the request.
  virtual void exit(int code) = 0;

  // Any thread: opens `url` with the system's default handler.
  virtual std::expected<void, std::string> open_with_system_handler(std::string_view url) {
    return std::unexpected("no system handler for " + std::string(url));
  }
};

std::unique_ptr<Backend> make_default_backend();

}  // namespace velkor::shell
