/*
 * Runs the local server: it binds a loopback listener on the recorded port, records and publishes
 * the bind outcome in the shared server status, then accepts connections forever. Each accepted
 * socket is spread round-robin over the task runtime's shards and served there with its own copy
 * of the route context. Both status setters update the record under its lock and publish only
 * after releasing it.
 */
#include "server/run_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "asio/as_tuple.hpp"
#include "server/connection.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int LISTEN_BACKLOG = 128;

// Opens, binds and listens on 127.0.0.1 only, with no address-reuse option.
boost::system::error_code bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  // Each step runs only when the one before it succeeded, so the first error is the one returned.
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  return ec;
}

// Failures that concern one incoming connection only; the next accept may succeed.
bool is_connection_failure(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Each connection goes to the next shard, where it is served from its first byte to its
// last: its socket is made on that shard's executor.
asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, RouteContext context) {
  asio::steady_timer pause(acceptor.get_executor());
  const auto& shards = context.services.tasks.shards;
  // The shard index advances after every accept, failed or not: with three shards, connections go
  // to 0, 1, 2, 0, and so on.
  for (std::size_t next = 0;; next = (next + 1) % shards.size()) {
    // AS_TUPLE delivers the error instead of throwing it, so one failed accept does not end the
    // loop.
    auto [ec, socket] = co_await acceptor.async_accept(shards[next], AS_TUPLE);
    if (!ec) {
      // The connection task gets a copy of the context, so the loop keeps its own copy for later
      // connections.
      context.services.tasks.spawn(shards[next], serve_connection(std::move(socket), context));
    } else if (!is_connection_failure(ec)) {
      // Out of descriptors or memory: give the system a moment.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(AS_TUPLE);
    }
  }
}

}  // namespace

void emit_server_status(const relay::SharedServerStatus& server_status,
                        relay::WindowNotices& notices) {
  // The lock returned here is released at the end of this statement, so emit works on the copy
  // without holding it.
  relay::ServerStatus copy = *server_status->lock();
  notices.emit("server/status", relay::serialize_server_status(copy));
}

void set_server_running(const relay::SharedServerStatus& server_status,
                        relay::WindowNotices& notices) {
  {
    // The block scope drops the lock before emit_server_status locks the same record again.
    auto status = server_status->lock();
    status->is_running = true;
    status->error_reason.reset();
  }
  emit_server_status(server_status, notices);
}

void set_server_failed(const relay::SharedServerStatus& server_status, bool in_use,
                       relay::WindowNotices& notices) {
  {
    auto status = server_status->lock();
    status->is_running = false;
    // Only an address already in use gets a reason; any other bind failure is recorded as stopped
    // with no reason.
    status->error_reason =
        in_use ? std::optional(relay::ServerErrorReason::PortAlreadyInUse) : std::nullopt;
  }
  emit_server_status(server_status, notices);
}

asio::awaitable<void> run_server(relay::SharedProxyState proxy_state,
                                 relay::SharedServerStatus server_status,
                                 relay::RelayServices services) {
  std::uint16_t port = server_status->lock()->port;

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto ec = bind_loopback(acceptor, port)) {
    bool in_use = ec == asio::error::address_in_use;
    // Other bind errors are also written to stderr, since the status record carries no reason for
    // them.
    if (!in_use) std::fprintf(stderr, "proxy listen bind failed: %s\n", ec.message().c_str());
    set_server_failed(server_status, in_use, *services.notices);
    co_return;
  }
  set_server_running(server_status, *services.notices);

  // Both senders are copied under a single lock of the proxy state.
  auto [events_tx, shutdown_tx] = [&] {
    auto state = proxy_state->lock();
    return std::pair(state->events_tx, state->shutdown_tx);
  }();
  // One lane of the client per shard: a connection's transfers run beside it.
  auto robot_client = http::RobotClient::create(services.tasks.shards);
  if (!robot_client) sync::fatal_stop("Error while building client");

  co_await accept_forever(acceptor, RouteContext{.proxy_state = std::move(proxy_state),
                                                 .robot_client = std::move(*robot_client),
                                                 .events_tx = std::move(events_tx),
                                                 .shutdown_tx = std::move(shutdown_tx),
                                                 .services = std::move(services)});
}

}  // namespace velkor::server
