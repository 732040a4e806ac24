#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "emitted_event.hpp"
#include "shell/run_event.hpp"

namespace velkor::testing {

struct CommandAnswer {
  bool ok;
  std::string json;
};

// The window system of the core tests: a loop on the thread that runs the application,
// driven by the test. It records every event sent to the page, answers commands the way
// the page sees them, and ends the process with the application's exit code.
class TestShell {
 public:
  static TestShell& instance();

  // Waits until the loop runs and the setup hook has returned.
  bool wait_until_started(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A close request for window "main", as a window manager sends it; the future says
  // whether the callback kept the window open. Not kept: the process ends with 0.
  std::future<bool> request_close();

  // Any other run event, delivered on the loop's thread.
  void deliver(shell::RunEvent event);

  // A call of `command` by the page of window "main".
  std::future<CommandAnswer> invoke(std::string command, std::string args_json = "{}");

  // While held, a sender of a window event is recorded and then kept waiting inside the
  // send until released: a task that sends stays where it is, with what it holds.
  void hold_senders(bool held);

  std::vector<EmittedEvent> emitted() const;
  // Waits until at least `count` events have been sent to the page.
  bool wait_for_emitted(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

}  // namespace velkor::testing
