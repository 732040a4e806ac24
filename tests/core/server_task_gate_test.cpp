// At most one server task at a time, and no retry lost: driven through the program's own
// commands while its first server task is kept in the middle of its failed start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "app/composition_root.hpp"
#include "held_port.hpp"
#include "program_commands.hpp"
#include "test_shell.hpp"

namespace velkor {
namespace {

using testing::CommandAnswer;
using testing::EmittedEvent;
using testing::HeldPort;
using testing::TestShell;
using namespace std::chrono_literals;

HeldPort held_port;

// The program with its port taken and its window's senders held: the first server task
// has recorded its failed bind and waits inside the send of "server/status", so it is
// still in flight for as long as the test keeps it there.
class ProgramWithItsFirstStartInFlight : public ::testing::Environment {
 public:
  void SetUp() override {
    held_port.hold();
    setenv("VELKOR_PORT", std::to_string(held_port.port).c_str(), 1);
    TestShell::instance().hold_senders(true);
    std::thread([] { run(); }).detach();
    ASSERT_TRUE(TestShell::instance().wait_until_started());
    ASSERT_TRUE(TestShell::instance().wait_for_emitted(1, 60s));
  }
};

const auto* const PROGRAM =
    ::testing::AddGlobalTestEnvironment(new ProgramWithItsFirstStartInFlight);

std::string status_json(bool running, bool in_use) {
  return testing::server_status_json(held_port.port, running, in_use);
}

CommandAnswer invoke(const std::string& command) {
  return testing::invoke_and_wait(command);
}

// `threads` page calls of "retry_start_server" each, all started together.
std::vector<CommandAnswer> concurrent_retries(int threads, int each) {
  std::vector<CommandAnswer> answers(static_cast<std::size_t>(threads * each));
  std::latch go(threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      go.arrive_and_wait();
      std::vector<std::future<CommandAnswer>> pending;
      for (int i = 0; i < each; ++i)
        pending.push_back(TestShell::instance().invoke("retry_start_server"));
      for (int i = 0; i < each; ++i) {
        auto& answer = pending[static_cast<std::size_t>(i)];
        if (answer.wait_for(60s) == std::future_status::ready)
          answers[static_cast<std::size_t>(t * each + i)] = answer.get();
      }
    });
  for (auto& caller : callers) caller.join();
  return answers;
}

TEST(ServerTaskGate, RetriesDuringAStartAreRememberedAndStartNoSecondTask) {
  auto& shell = TestShell::instance();
  ASSERT_EQ(shell.emitted().front(), (EmittedEvent{"server/status", status_json(false, true)}));

  // The first start has not ended: every retry is taken at once, none starts a task.
  for (const auto& answer : concurrent_retries(4, 10)) {
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
  }
  EXPECT_EQ(invoke("get_server_status").json, status_json(false, true));

  // The port comes free before the first start ends: the remembered retries make one
  // more attempt, after their arrival, and it binds.
  held_port.release();
  shell.hold_senders(false);
  ASSERT_TRUE(shell.wait_for_emitted(2, 60s));
  EXPECT_EQ(shell.emitted()[1], (EmittedEvent{"server/status", status_json(true, false)}));
  EXPECT_EQ(invoke("get_server_status").json, status_json(true, false));

  auto refused = invoke("retry_start_server");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"server is already running\"");
  // One failed start and one successful one: no task failed on the port the other holds.
  EXPECT_EQ(shell.emitted().size(), 2u);
}

}  // namespace
}  // namespace velkor
