#include "websocket/relay.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <exception>

#include "asio/as_tuple.hpp"
#include "events/send_event.hpp"
#include "websocket/race.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using events::Event;

namespace {

// One direction: each text message read from `from` is written, and flushed, to `to`
// before the next read; other messages are dropped. The end of `from`'s stream, a read
// error or a frame or message over its limit ends it silently; a failed write is reported
// under `code`.
asio::awaitable<void> pass_text(WebSocket& from, WebSocket& to, const char* failure_line,
                                const char* code, const sync::BroadcastSender<Event>& events_tx) {
  constexpr std::size_t KEPT_CAPACITY = 64 * 1024;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    // Kept between messages so that small ones need no allocation; one large message
    // must not keep its many MiB for the relay's whole life.
    if (buffer.capacity() > KEPT_CAPACITY) buffer.shrink_to_fit();
    // One whole message, frame by frame: a read error or a limit exceeded ends it.
    ReadLimits limits;
    do {
      auto [read_ec, size] =
          co_await from.async_read_some(buffer, ReadLimits::READ_LIMIT, AS_TUPLE);
      if (read_ec || !limits.admit(from, size, buffer.size())) co_return;
    } while (!from.is_message_done());
    if (!from.got_text()) continue;
    to.text(true);
    auto [write_ec, written] = co_await to.async_write(buffer.data(), AS_TUPLE);
    if (!write_ec) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // Beast aborts a write once the reading side of that connection has seen it end (a
    // close frame or a read error): that branch ends the relay, and no send failed.
    if (write_ec == asio::error::operation_aborted) co_return;
    std::fprintf(stderr, "%s%s\n", failure_line, write_ec.message().c_str());
    send_error_event(events_tx, code, CONNECTION_ERROR_TEXT);
    co_return;
  }
}

asio::awaitable<void> wait_for_shutdown(
    sync::BroadcastReceiver<relay::ShutdownSignal>& shutdown_rx) {
  // A signal ends the relay, and so does a lag or a closed channel.
  co_await shutdown_rx.recv();
}

// The three branches, upstream, downstream and shutdown; the first to finish ends the relay.
asio::awaitable<void> relay_messages(WebSocket& client, WebSocket& robot,
                                     const sync::BroadcastSender<Event>& events_tx,
                                     sync::BroadcastReceiver<relay::ShutdownSignal>& shutdown_rx) {
  std::exception_ptr fatal;
  auto upstream = run_branch(pass_text(client, robot, "Error when sending message to upstream: ",
                                       "ws-send-upstream", events_tx),
                             fatal);
  auto downstream = run_branch(
      pass_text(robot, client, "Error when sending message to downstream: ", "ws-send-downstream",
                events_tx),
      fatal);
  auto shutdown = run_branch(wait_for_shutdown(shutdown_rx), fatal);
  co_await race_branches(std::move(upstream), std::move(downstream), std::move(shutdown),
                         pick_first_branch());
  if (fatal) std::rethrow_exception(fatal);
}

}  // namespace

void send_error_event(const sync::BroadcastSender<Event>& events_tx, const std::string& code,
                      std::string message) {
  events::send_event_to_ws(events_tx, Event::error(code, std::move(message)));
}

asio::awaitable<void> relay_to_robot(WebSocket client, http::SharedRobotClient robot_client,
                                     RobotTarget robot, sync::BroadcastSender<Event> events_tx,
                                     sync::BroadcastReceiver<relay::ShutdownSignal> shutdown_rx) {
  apply_socket_settings(client);
  ReadLimits::take_over(client);
  auto opened = co_await open_robot_socket(robot_client, std::move(robot));
  if (!opened) {
    if (opened.error() == HandshakeFailure::Request)
      send_error_event(events_tx, "ws-upgrade-request", UPGRADE_REQUEST_ERROR_TEXT);
    else
      send_error_event(events_tx, "ws-upgrade", CONNECTION_ERROR_TEXT);
    co_return;
  }
  ReadLimits::take_over(*opened);
  co_await relay_messages(client, *opened, events_tx, shutdown_rx);
}

}  // namespace velkor::websocket
