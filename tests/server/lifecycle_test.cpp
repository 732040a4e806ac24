// The listener's life: bind outcomes as the window sees them, retries, loopback only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/run_server.hpp"
#include "server_fixture.hpp"
#include "shell/task_runtime.hpp"
#include "sync/guarded.hpp"

namespace velkor::testing {
namespace {

struct Records {
  SharedProxyState proxy_state;
  server::SharedServerStatus server_status;
};

Records make_records(std::uint16_t port) {
  auto [shutdown_tx, shutdown_rx] = sync::make_broadcast<ShutdownSignal>();
  auto [events_tx, events_rx] = sync::make_broadcast<events::Event>();
  return {std::make_shared<sync::Guarded<ProxyState>>(
              ProxyState{std::move(shutdown_tx), std::move(events_tx), std::nullopt, false}),
          std::make_shared<sync::Guarded<server::ServerStatus>>(
              server::ServerStatus{port, false, std::nullopt})};
}

std::string status_json(std::uint16_t port, bool running, bool in_use) {
  return "{\"port\":" + std::to_string(port) + ",\"is_running\":" + (running ? "true" : "false") +
         ",\"error_reason\":" + (in_use ? "\"port_already_in_use\"" : "null") + "}";
}

// Holds a loopback port the way another program would.
class PortHolder {
 public:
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
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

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

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_window_shell(); }
};

TEST_F(Lifecycle, PortTakenIsReportedQuietlyAndARetryBindsIt) {
  auto port = free_loopback_port();
  PortHolder other_program(port);
  ASSERT_TRUE(other_program.bound());
  auto records = make_records(port);

  ::testing::internal::CaptureStderr();
  shell::spawn_detached(server::run_server(records.proxy_state, records.server_status));
  EXPECT_TRUE(wait_for_server_status(status_json(port, false, true)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(records.server_status->lock()->is_running);

  other_program.release();
  shell::spawn_detached(server::run_server(records.proxy_state, records.server_status));
  EXPECT_TRUE(wait_for_server_status(status_json(port, true, false)));
  auto reply = testing::exchange(port, simple_request("OPTIONS", "/"));
  ASSERT_TRUE(reply);
  auto status = *records.server_status->lock();
  EXPECT_TRUE(status.is_running);
  EXPECT_FALSE(status.error_reason);
  EXPECT_EQ(status.port, port);
}

TEST_F(Lifecycle, ListensOnTheIpv4LoopbackOnly) {
  auto port = free_loopback_port();
  auto records = make_records(port);
  shell::spawn_detached(server::run_server(records.proxy_state, records.server_status));
  ASSERT_TRUE(wait_for_server_status(status_json(port, true, false)));
  EXPECT_FALSE(connects(AF_INET6, port));
  // Served, not only bound: a preflight gets its answer.
  auto reply = testing::exchange(port, simple_request("OPTIONS", "/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
}

TEST_F(Lifecycle, PortZeroBindsASystemPortAndStaysZero) {
  auto records = make_records(0);
  shell::spawn_detached(server::run_server(records.proxy_state, records.server_status));
  EXPECT_TRUE(wait_for_server_status(status_json(0, true, false)));
  EXPECT_EQ(records.server_status->lock()->port, 0);
}

}  // namespace
}  // namespace velkor::testing
