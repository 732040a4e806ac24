// Fatal stops end the process with 101 on the main thread and only the task elsewhere.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib.hpp"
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
  std::this_thread::sleep_for(50ms);  // the report is written after the frame unwinds
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Lock acquiring should never fail\n");
}

}  // namespace
}  // namespace velkor
