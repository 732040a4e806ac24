// The listener's life: bind outcomes as the window sees them, retries, loopback only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/task_runtime.hpp"
#include "server/run_server.hpp"
#include "server_fixture.hpp"

namespace velkor::testing {
namespace {

// The records of one server and the window it reports to.
struct Records {
  // Each Records gets its own fresh proxy state. It is handed to run_server together with
  // server_status on every start.
  relay::SharedProxyState proxy_state = relay::make_proxy_state();
  relay::SharedServerStatus server_status;
  // Shared with headless_services, so notices the server sends land here, where
  // wait_for_server_status can look for them.
  std::shared_ptr<RecordingNotices> window = std::make_shared<RecordingNotices>();

  // The status starts out holding the requested port. The tests later check that it still holds
  // exactly that value.
  explicit Records(std::uint16_t port) : server_status(relay::make_server_status(port)) {}

  // spawn_detached returns without waiting for the server. The outcome can only be seen later,
  // through the window's notices or server_status. Calling this a second time is how a test
  // retries the bind.
  void start_server() const {
    runtime::spawn_detached(
        server::run_server(proxy_state, server_status, headless_services(window)));
  }
  bool wait_for_server_status(const std::string& payload) const {
    return window->wait_for("server/status", payload);
  }
};

// Builds the exact payload text to wait for, so key order and spelling matter. For example,
// status_json(8080, false, true) gives
// {"port":8080,"is_running":false,"error_reason":"port_already_in_use"}. Passing in_use as false
// writes a JSON null for error_reason instead.
std::string status_json(std::uint16_t port, bool running, bool in_use) {
  return "{\"port\":" + std::to_string(port) + ",\"is_running\":" + (running ? "true" : "false") +
         ",\"error_reason\":" + (in_use ? "\"port_already_in_use\"" : "null") + "}";
}

// Holds a loopback port the way another program would.
class PortHolder {
 public:
  // Binds and listens on 127.0.0.1. bound_ is true only when both calls succeed, and the test
  // asserts it before relying on the port being taken.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  bool bound() const { return bound_; }
  // Closes at most once: setting fd_ to -1 makes the destructor's later release do nothing. The
  // retry test calls this explicitly to free the port.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Tries a loopback connect in the given family and closes the socket whatever happens. The result
// is true only when connect returned 0.
bool connects(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  bool ok;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(Lifecycle, PortTakenIsReportedQuietlyAndARetryBindsIt) {
  // The other program's bind comes before the server starts, so the server's first bind attempt is
  // the one that meets a taken port.
  auto port = free_loopback_port();
  PortHolder other_program(port);
  ASSERT_TRUE(other_program.bound());
  Records records(port);

  ::testing::internal::CaptureStderr();
  records.start_server();
  EXPECT_TRUE(records.wait_for_server_status(status_json(port, false, true)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(records.server_status->lock()->is_running);

  // The second start_server reuses the same Records. It therefore writes into the same
  // server_status object, which must end up with is_running true and error_reason cleared.
  other_program.release();
  records.start_server();
  EXPECT_TRUE(records.wait_for_server_status(status_json(port, true, false)));
  auto reply = testing::exchange(port, simple_request("OPTIONS", "/"));
  ASSERT_TRUE(reply);
  auto status = *records.server_status->lock();
  EXPECT_TRUE(status.is_running);
  EXPECT_FALSE(status.error_reason);
  EXPECT_EQ(status.port, port);
}

TEST(Lifecycle, ListensOnTheIpv4LoopbackOnly) {
  auto port = free_loopback_port();
  Records records(port);
  records.start_server();
  ASSERT_TRUE(records.wait_for_server_status(status_json(port, true, false)));
  // The server must not be reachable over ::1, even though the IPv4 loopback address already
  // serves on this port.
  EXPECT_FALSE(connects(AF_INET6, port));
  // Served, not only bound: a preflight gets its answer.
  auto reply = testing::exchange(port, simple_request("OPTIONS", "/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
}

TEST(Lifecycle, PortZeroBindsASystemPortAndStaysZero) {
  // Port 0 asks the system to choose a port. The recorded status and the notice must both still
  // say 0 rather than the port that was actually bound.
  Records records(0);
  records.start_server();
  EXPECT_TRUE(records.wait_for_server_status(status_json(0, true, false)));
  EXPECT_EQ(records.server_status->lock()->port, 0);
}

}  // namespace
}  // namespace velkor::testing
