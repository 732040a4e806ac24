#include "relay_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "net/ip_address.hpp"
#include "proxy_state.hpp"
#include "robot_standin.hpp"
#include "server/connection.hpp"
#include "server/routes.hpp"
#include "shell/task_runtime.hpp"

namespace velkor::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

testing::RobotStandin& robot() {
  static testing::RobotStandin standin;
  return standin;
}

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         server::RouteContext context) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    shell::spawn_detached(server::serve_connection(std::move(socket), context));
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server closed early: a valid answer to bad input
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

RelayHarness& RelayHarness::instance() {
  static RelayHarness* harness = new RelayHarness();  // lives until the process ends
  return *harness;
}

RelayHarness::RelayHarness() {
  setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot().port()).c_str(), 1);

  auto [shutdown_tx, shutdown_rx] = sync::make_broadcast<ShutdownSignal>();
  auto [events_tx, events_rx] = sync::make_broadcast<events::Event>();
  // Receivers that nobody reads: sends succeed, and lagging costs nothing.
  static auto kept_shutdown_rx = std::move(shutdown_rx);
  static auto kept_events_rx = std::move(events_rx);
  auto proxy_state = std::make_shared<sync::Guarded<ProxyState>>(
      ProxyState{shutdown_tx, events_tx, net::parse_ip("127.0.0.1"), true});

  auto& runtime = shell::TaskRuntime::global();
  auto robot_client = http::RobotClient::create(runtime.context().get_executor());
  if (!robot_client) std::abort();

  auto acceptor = std::make_shared<tcp::acceptor>(
      runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor->local_endpoint().port();
  shell::spawn_detached(
      accept_connections(acceptor, server::RouteContext{.proxy_state = std::move(proxy_state),
                                                        .robot_client = std::move(*robot_client),
                                                        .events_tx = std::move(events_tx),
                                                        .shutdown_tx = std::move(shutdown_tx)}));
}

unsigned short RelayHarness::robot_port() const {
  return robot().port();
}

std::vector<std::string> RelayHarness::robot_requests() const {
  return robot().requests();
}

std::string RelayHarness::exchange(std::string_view bytes, std::chrono::milliseconds deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return received;
  }
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);

  auto end = std::chrono::steady_clock::now() + deadline;
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    auto size = ::recv(fd, chunk, sizeof chunk, 0);
    if (size <= 0) break;
    received.append(chunk, static_cast<std::size_t>(size));
  }
  ::close(fd);
  return received;
}

}  // namespace velkor::fuzz
