// The program as a whole, driven through the test shell: `run` starts once for this test
// process, on a thread of its own that plays the main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/commands.hpp"
#include "app/composition_root.hpp"
#include "app/window_events.hpp"
#include "held_port.hpp"
#include "program_commands.hpp"
#include "relay/state_changes.hpp"
#include "test_shell.hpp"

namespace velkor {
namespace {

using testing::CommandAnswer;
using testing::EmittedEvent;
using testing::HeldPort;
using testing::TestShell;
using namespace std::chrono_literals;

// Shared by the environment and the tests: SetUp binds it before the program starts, and
// status_json puts its port into every expected status.
HeldPort held_port;

// Starts the whole program once per test process, before any test, on a port the program cannot
// bind.
class RunningProgram : public ::testing::Environment {
 public:
  void SetUp() override {
    held_port.hold();
    // Written the way a user might: a sign, a leading zero and a trailing blank.
    std::string value = "+0" + std::to_string(held_port.port) + " ";
    // The program reads VELKOR_PORT at start, so it must be set before the thread below runs; for
    // port 40000 the value is "+040000 ".
    setenv("VELKOR_PORT", value.c_str(), 1);
    std::thread([] { run(); }).detach();
    ASSERT_TRUE(TestShell::instance().wait_until_started());
    // The first bind's outcome, so that no test sees it arrive in the middle.
    ASSERT_TRUE(TestShell::instance().wait_for_emitted(1));
  }
};

// Registering during static initialisation makes gtest run SetUp before the first test; gtest owns
// the object, and PROGRAM exists only to force the call.
const auto* const PROGRAM = ::testing::AddGlobalTestEnvironment(new RunningProgram);

std::string status_json(bool running, bool in_use) {
  return testing::server_status_json(held_port.port, running, in_use);
}

CommandAnswer invoke(const std::string& command) {
  return testing::invoke_and_wait(command);
}

// The events sent to the page from index `from` on, once at least `count` of them exist.
std::vector<EmittedEvent> emitted_since(std::size_t from, std::size_t count) {
  auto& shell = TestShell::instance();
  EXPECT_TRUE(shell.wait_for_emitted(from + count));
  auto all = shell.emitted();
  // Copies from `from` to the end, so more than `count` events may come back; comparing with a
  // vector of the expected length therefore also proves that nothing extra arrived.
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

// Runs first: the program's own server start meets the port that the test holds.
TEST(Server, PortInUseAtStartThenRetrySucceedsOnce) {
  auto& shell = TestShell::instance();
  auto first = emitted_since(0, 1);
  EXPECT_EQ(first.front(), (EmittedEvent{"server/status", status_json(false, true)}));
  EXPECT_EQ(invoke("get_server_status").json, status_json(false, true));

  // Freeing the port lets the retry bind; mark is taken before the retry, so only events it caused
  // are compared.
  held_port.release();
  auto mark = shell.emitted().size();
  EXPECT_EQ(invoke("retry_start_server").json, "null");
  EXPECT_EQ(emitted_since(mark, 1).front(),
            (EmittedEvent{"server/status", status_json(true, false)}));
  EXPECT_EQ(invoke("get_server_status").json, status_json(true, false));

  auto refused = invoke("retry_start_server");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"server is already running\"");
  EXPECT_EQ(shell.emitted().size(), mark + 1);  // nothing else was sent
}

TEST(Commands, AnswerTheRelayStateAtStart) {
  EXPECT_EQ(invoke("get_proxy_state").json, R"({"status":false,"ip":null})");
}

TEST(Commands, NamesMustMatchByteForByte) {
  for (std::string name : {"Start_proxy", "start_proxy ", "start_prox", "get_proxy_stat",
                           "GET_SERVER_STATUS", "", "close_app_", "plugin_unknown"}) {
    // The empty name gives "\"Command  not found\"", with two spaces where the name goes.
    auto answer = invoke(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.json, "\"Command " + name + " not found\"") << name;
  }
}

TEST(Commands, EverySwitchNotifiesTheWindowAlsoWithoutChange) {
  auto& shell = TestShell::instance();
  auto mark = shell.emitted().size();
  ::testing::internal::CaptureStderr();
  // Two starts, then two stops: the repeats change nothing, yet each still answers null and each
  // still sends a proxy/status event.
  for (const char* command : {"start_proxy", "start_proxy", "stop_proxy", "stop_proxy"})
    EXPECT_EQ(invoke(command).json, "null");
  auto events = emitted_since(mark, 4);
  std::string lines = ::testing::internal::GetCapturedStderr();
  std::vector<EmittedEvent> expected = {{"proxy/status", R"({"status":true})"},
                                        {"proxy/status", R"({"status":true})"},
                                        {"proxy/status", R"({"status":false})"},
                                        {"proxy/status", R"({"status":false})"}};
  EXPECT_EQ(events, expected);
  // Nobody listens on either channel: each switch writes the two lines, in order.
  std::string one_switch_on =
      "Error while sending event to ws. Probably no quorvix client is connected. Event: "
      "Status(EventContent { action: Set, payload: StatusEvent { status: true } }), Error: "
      "channel closed\n"
      "Error while requesting to shutdown websockets. Probably no client is connected to a "
      "robot. Error: channel closed\n";
  // Only the first switch's two lines are compared, as a prefix; the rest of the capture is not
  // checked.
  EXPECT_EQ(lines.substr(0, one_switch_on.size()), one_switch_on);
  EXPECT_EQ(invoke("get_proxy_state").json, R"({"status":false,"ip":null})");
}

TEST(CloseHandling, RelayEnabledKeepsTheWindowAndAsksEveryTime) {
  auto& shell = TestShell::instance();
  invoke("start_proxy");
  auto mark = shell.emitted().size();
  // Each of the three requests is expected to resolve true and leave one app/close-requested
  // event, so one request does not stop later ones from being asked.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(shell.request_close().get());
  auto events = emitted_since(mark, 3);
  EXPECT_EQ(events, std::vector<EmittedEvent>(3, {"app/close-requested", "null"}));
  // Turning the relay off again matters: the death test below expects a close with the relay
  // disabled to exit with 0.
  invoke("stop_proxy");
}

TEST(CloseHandling, OtherRunEventsChangeNothing) {
  auto& shell = TestShell::instance();
  invoke("start_proxy");
  auto mark = shell.emitted().size();
  shell.deliver(shell::WindowEvent{"main", shell::window_event::Focused{true}});
  shell.deliver(shell::WindowEvent{"main", shell::window_event::Resized{640, 480}});
  shell.deliver(shell::run_event::ExitRequested{3});
  EXPECT_TRUE(shell.request_close().get());  // the loop has handled the three before it
  // Exactly one event since mark: the focus, resize and exit-request events delivered above sent
  // nothing.
  EXPECT_EQ(emitted_since(mark, 1), std::vector<EmittedEvent>({{"app/close-requested", "null"}}));
  invoke("stop_proxy");
}

TEST(CloseHandlingDeathTest, RelayDisabledClosesAndExitsWithZero) {
  // In the threadsafe style the child re-runs the test program for this test alone, so the global
  // environment starts a fresh program there with the relay off.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sleep only keeps the child alive; the test passes if the program's own exit ends it with 0
  // first.
  EXPECT_EXIT(
      {
        TestShell::instance().request_close().get();
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CloseHandlingDeathTest, CloseAppExitsWithZeroWhileTheRelayRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        invoke("start_proxy");
        invoke("close_app");
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RelayStateChanges, RobotAddressGoesToTheWindowAndClosesRelays) {
  // The state is built here with its own channels, apart from the running program's, so the test
  // can read what set_robot_ip sends.
  auto [events_tx, events_rx] = sync::make_broadcast<events::Event>();
  auto [shutdown_tx, shutdown_rx] = sync::make_broadcast<relay::ShutdownSignal>();
  relay::ProxyState state{shutdown_tx, events_tx, std::nullopt, false};
  auto& shell = TestShell::instance();
  auto mark = shell.emitted().size();

  // With a shutdown receiver open, an address sends a shutdown signal, puts nothing on the events
  // channel, and the window gets the address in lowercase.
  relay::set_robot_ip(state, net::parse_ip("FE80::1"), *gui_window_notices());
  EXPECT_TRUE(shutdown_rx.try_recv().has_value());  // an open relay is told to end
  EXPECT_EQ(events_rx.try_recv().error().kind, sync::RecvError::Kind::Empty);  // no event

  { auto gone = std::move(shutdown_rx); }
  ::testing::internal::CaptureStderr();
  // With the shutdown receiver dropped, the send fails; the expected result is one stderr line,
  // while the address is still cleared.
  relay::set_robot_ip(state, std::nullopt, *gui_window_notices());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error while requesting to shutdown websockets. Probably no client is connected. "
            "Error: channel closed\n");
  EXPECT_FALSE(state.robot_ip.has_value());
  std::vector<EmittedEvent> expected = {{"proxy/ip", R"({"ip":"fe80::1"})"},
                                        {"proxy/ip", R"({"ip":null})"}};
  EXPECT_EQ(emitted_since(mark, 2), expected);
}

TEST(WindowEvents, ErrorNoticeCarriesTheFixedMessage) {
  auto& shell = TestShell::instance();
  auto mark = shell.emitted().size();
  emit_gui_error("ERR002", relay::STATUS_SOCKET_ERROR_TEXT);
  EXPECT_EQ(emitted_since(mark, 1),
            std::vector<EmittedEvent>(
                {{"proxy/errors", R"({"error_code":"ERR002","error_message":"Velkor failed )"
                                  R"(to connect to Quorvix","payload":null})"}}));
}

}  // namespace
}  // namespace velkor
