#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "shell/invoke.hpp"
#include "shell/run_event.hpp"

namespace velkor::shell {

// What the platform-neutral shell asks of the loop it runs on.
struct BackendHooks {
  std::function<void()> on_started;             // main thread, once, before any other hook
  std::function<void(RunEvent&)> on_run_event;  // main thread
  std::function<void(Invoke)> on_invoke;        // main thread
};

// The window system behind the shell: the GTK/WebKitGTK backend in the program, the test
// shell in the core tests. Each executable links exactly one `make_default_backend`.
class Backend {
 public:
  virtual ~Backend() = default;

  // Main thread. Creates the windows of `context`, runs the event loop and ends the
  // process when the application exits; never returns.
  [[noreturn]] virtual void run(const context::AppContext& context, BackendHooks hooks) = 0;

  // Any thread; never waits for the main thread. Delivers a named event with a JSON
  // payload to the listeners of every web view.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;

  // Any thread: ends the application with `code` once the event loop sees the request.
  virtual void exit(int code) = 0;
};

std::unique_ptr<Backend> make_default_backend();

}  // namespace velkor::shell
