/*
 * Backs the test shell with a backend whose run() turns the application's thread into a task loop
 * fed from the test thread. TestShell methods post closures into the shared Loop, and run() pops
 * them in order and calls them with the application's hooks, so every hook runs on that one
 * thread. emit records each event and can keep its caller blocked while senders are held. exit
 * stores the first code and wakes the loop, which reports the exit events and ends the process
 * with std::_Exit. Tasks posted before run() starts wait in the queue until it does.
 */
#include "test_shell.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "shell/backend.hpp"

namespace velkor::testing {

namespace {

using Task = std::function<void(shell::BackendHooks&)>;

// State shared by the backend (loop side) and the TestShell (test side).
struct Loop {
  // mutex guards every field below and is the lock that changed waits on; changed is notified
  // after any field changes, so one condition variable serves the loop, blocked senders and every
  // test-side wait.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Task> tasks;
  std::vector<EmittedEvent> emitted;
  bool started = false;
  bool senders_held = false;
  std::optional<int> exit_code;
};

// Allocated once and never deleted, so the state is still usable during static destruction and by
// threads that outlive main.
Loop& loop() {
  static Loop* instance = new Loop();
  return *instance;
}

// Tasks run one at a time, in the order posted, on the thread inside run().
void post(Task task) {
  std::lock_guard lock(loop().mutex);
  loop().tasks.push_back(std::move(task));
  loop().changed.notify_all();
}

// Reports ExitRequested and then Exit to the hooks, and flushes stdio because std::_Exit skips the
// usual flushing and static destructors; it never returns to the caller.
[[noreturn]] void end_process(shell::BackendHooks& hooks, int code) {
  shell::RunEvent exit_requested = shell::run_event::ExitRequested{code};
  hooks.on_run_event(exit_requested);
  shell::RunEvent exit = shell::run_event::Exit{};
  hooks.on_run_event(exit);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

class TestBackend final : public shell::Backend {
 public:
  [[noreturn]] void run(const context::AppContext&, const std::vector<shell::Plugin>&,
                        shell::BackendHooks hooks) override {
    hooks.on_started();
    shell::RunEvent ready = shell::run_event::Ready{};
    hooks.on_run_event(ready);
    {
      std::lock_guard lock(loop().mutex);
      loop().started = true;
      loop().changed.notify_all();
    }
    for (;;) {
      Task task;
      {
        std::unique_lock lock(loop().mutex);
        // exit_code is checked before the queue, so a pending exit wins over tasks still waiting,
        // and those tasks never run.
        loop().changed.wait(lock, [] { return !loop().tasks.empty() || loop().exit_code; });
        if (loop().exit_code) {
          int code = *loop().exit_code;
          // The lock is released first because the hooks that end_process calls may emit, which
          // takes this mutex again.
          lock.unlock();
          end_process(hooks, code);
        }
        task = std::move(loop().tasks.front());
        loop().tasks.pop_front();
      }
      // The task runs outside the lock so it can call emit or exit, which lock the mutex
      // themselves.
      task(hooks);
    }
  }

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    std::unique_lock lock(loop().mutex);
    loop().emitted.push_back({std::string(event), std::string(payload_json)});
    loop().changed.notify_all();
    // While senders are held, the caller stays blocked here after its event is recorded; the wait
    // releases the mutex so the loop and the test can go on.
    loop().changed.wait(lock, [] { return !loop().senders_held; });
    return {};
  }

  void exit(int code) override {
    std::lock_guard lock(loop().mutex);
    // Only the first exit code counts; later calls just wake the loop again.
    if (!loop().exit_code) loop().exit_code = code;
    loop().changed.notify_all();
  }
};

}  // namespace

TestShell& TestShell::instance() {
  static TestShell shell;
  return shell;
}

bool TestShell::wait_until_started(std::chrono::milliseconds timeout) {
  std::unique_lock lock(loop().mutex);
  return loop().changed.wait_for(lock, timeout, [] { return loop().started; });
}

std::future<bool> TestShell::request_close() {
  // The promise is shared because the task is stored in a std::function, which needs a copyable
  // closure.
  auto kept = std::make_shared<std::promise<bool>>();
  auto future = kept->get_future();
  post([kept](shell::BackendHooks& hooks) {
    shell::CloseRequestApi api;
    shell::RunEvent event = shell::WindowEvent{"main", shell::window_event::CloseRequested{&api}};
    hooks.on_run_event(event);
    // The answer is set before Destroyed and the exit are reported.
    kept->set_value(api.is_prevented());
    if (!api.is_prevented()) {
      // The only window is gone: the application ends with 0.
      shell::RunEvent destroyed = shell::WindowEvent{"main", shell::window_event::Destroyed{}};
      hooks.on_run_event(destroyed);
      end_process(hooks, 0);
    }
  });
  return future;
}

void TestShell::deliver(shell::RunEvent event) {
  post([event = std::move(event)](shell::BackendHooks& hooks) mutable {
    hooks.on_run_event(event);
  });
}

std::future<CommandAnswer> TestShell::invoke(std::string command, std::string args_json) {
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto future = answer->get_future();
  post([answer, command = std::move(command),
        args_json = std::move(args_json)](shell::BackendHooks& hooks) {
    // The future becomes ready only when the resolver is called with the command's answer.
    shell::InvokeResolver resolver([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    hooks.on_invoke(shell::Invoke{{command, args_json, "main", "velkor://localhost"}, resolver});
  });
  return future;
}

void TestShell::hold_senders(bool held) {
  std::lock_guard lock(loop().mutex);
  loop().senders_held = held;
  loop().changed.notify_all();
}

std::vector<EmittedEvent> TestShell::emitted() const {
  std::lock_guard lock(loop().mutex);
  return loop().emitted;
}

bool TestShell::wait_for_emitted(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(loop().mutex);
  return loop().changed.wait_for(lock, timeout, [&] { return loop().emitted.size() >= count; });
}

}  // namespace velkor::testing

namespace velkor::shell {
// Gives the application under test this loop as its backend.
std::unique_ptr<Backend> make_default_backend() {
  return std::make_unique<testing::TestBackend>();
}
}  // namespace velkor::shell
