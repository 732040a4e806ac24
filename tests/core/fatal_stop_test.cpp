// Fatal stops end the process with 101 on the main thread and only the task elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "app/close_handling.hpp"
#include "app/commands.hpp"
#include "app/composition_root.hpp"
#include "app/context_thread.hpp"
#include "app/window_events.hpp"
#include "runtime/task_runtime.hpp"
#include "sync/fatal_stop.hpp"
#include "test_shell.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;

relay::SharedProxyState poisoned_proxy_state() {
  auto state = relay::make_proxy_state();
  try {
    auto lock = state->lock();
    sync::fatal_stop("stopped while changing the relay state");
  } catch (const sync::FatalStop&) {
  }
  return state;
}

TEST(FatalStopDeathTest, FailedContextThreadEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_context_thread([]() -> context::AppContext {
                sync::fatal_stop("called `Result::unwrap()` on an `Err` value");
              }),
              ::testing::ExitedWithCode(101),
              "unwrap.*\n.*the generated application context failed during its creation");
}

TEST(FatalStopDeathTest, PoisonedLockInTheEventLoopCallbackEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto state = poisoned_proxy_state();
        std::thread([state] {
          shell::Builder builder;
          auto app = builder.build(context::create_app_context());
          app->run([state](const shell::AppHandle&, shell::RunEvent& event) {
            handle_app_event(state, event);
          });
        }).detach();
        testing::TestShell::instance().wait_until_started();
        testing::TestShell::instance().request_close();
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(101), "Lock acquiring should never fail");
}

// The program as `run` wires it, on a thread that plays the main thread, with a server on
// a port the system picks.
void start_program(relay::SharedProxyState state) {
  auto server_status =
      std::make_shared<sync::Guarded<relay::ServerStatus>>(relay::ServerStatus{0, false, {}});
  std::thread([state, server_status] {
    shell::Builder builder;
    builder.manage(state);
    builder.manage(server_status);
    builder.setup(
        [state, server_status](shell::App& app) { return setup_app(app, state, server_status); });
    builder.invoke_handler(dispatch_command);
    auto app = builder.build(context::create_app_context());
    app->run([state](const shell::AppHandle&, shell::RunEvent& event) {
      handle_app_event(state, event);
    });
  }).detach();
}

// Inside a death test's child: a link of the chain that does not hold ends the child with
// 1 and names the link.
void require(bool holds, const char* link) {
  if (holds) return;
  std::fprintf(stderr, "the chain broke: %s\n", link);
  std::_Exit(1);
}

std::string fatal_stop_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const sync::FatalStop& stop) {
    return stop.what();
  }
  return "no fatal stop";
}

bool poll_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How many bytes standard error (a file while it is captured) holds.
std::size_t stderr_bytes() {
  std::fflush(stderr);
  struct stat status {};
  return ::fstat(STDERR_FILENO, &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

TEST(FatalStopDeathTest, RefusedWindowEventPoisonsTheHandleThenTheRelayStateThenTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto state = relay::make_proxy_state();
        start_program(state);
        auto& shell = testing::TestShell::instance();
        require(shell.wait_until_started(60s) && shell.wait_for_emitted(1, 60s),
                "the program did not start its server");

        require(fatal_stop_of([] { emit_gui_event("proxy status", "null"); }) ==
                    "Event failed to be emitted: invalid event name: proxy status",
                "an event name the shell refuses is not a fatal stop of its sender");
        require(fatal_stop_of([] { emit_gui_error("ERR002", relay::STATUS_SOCKET_ERROR_TEXT); }) ==
                    sync::LOCK_POISONED,
                "the next event does not find the handle's lock poisoned");

        // The switch's window event stops its task while it holds the relay state.
        auto switched = shell.invoke("start_proxy");
        require(poll_until([&] { return state->is_poisoned(); }, 60s),
                "switching the relay left its state usable");
        require(switched.wait_for(60s) == std::future_status::ready,
                "the stopped command's task did not end");
        bool unanswered = false;
        try {
          switched.get();
        } catch (const std::future_error&) {
          unanswered = true;  // its answer went with the task, never given
        }
        require(unanswered, "the stopped command answered");

        shell.request_close();  // the main thread takes the poisoned state
        std::this_thread::sleep_for(60s);
      },
      ::testing::ExitedWithCode(101), "Lock acquiring should never fail\n$");
}

TEST(FatalStop, InATaskEndsOnlyThatTask) {
  auto state = poisoned_proxy_state();
  ::testing::internal::CaptureStderr();
  std::promise<void> stopped;
  runtime::spawn_detached([](relay::SharedProxyState state,
                             std::promise<void>& stopped) -> boost::asio::awaitable<void> {
    struct SignalOnExit {
      std::promise<void>& done;
      ~SignalOnExit() { done.set_value(); }
    } signal{stopped};
    get_proxy_state(state);  // takes the poisoned lock
    co_return;
  }(state, stopped));
  stopped.get_future().wait();

  std::promise<int> later;
  runtime::spawn_detached([](std::promise<int>& later) -> boost::asio::awaitable<void> {
    later.set_value(42);
    co_return;
  }(later));
  EXPECT_EQ(later.get_future().get(), 42);
  // The report is written after the frame unwinds: wait for its bytes in the capture.
  std::string report = "Lock acquiring should never fail\n";
  EXPECT_TRUE(poll_until([&] { return stderr_bytes() >= report.size(); }, 60s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), report);
}

}  // namespace
}  // namespace velkor
