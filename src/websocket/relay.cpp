#include "websocket/relay.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include "asio/as_tuple.hpp"
#include "events/send_event.hpp"
#include "websocket/race.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
using events::Event;

namespace {

// One direction: each text message read from `from` is written to `to` before the next
// read; other messages are dropped. The end of `from`'s stream, a read error, a protocol
// error, a frame or message over its limit or a close frame ends it silently; a failed
// write is reported under `code`.
asio::awaitable<void> pass_text(FrameSocket& from, FrameSocket& to, const char* failure_line,
                                const char* code, const sync::BroadcastSender<Event>& events_tx) {
  for (;;) {
    auto message = co_await from.read_text();
    if (!message) co_return;
    auto write_ec = co_await to.write_text(*message);
    if (!write_ec) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // A write that cannot go on because `to` has answered its peer's close, or was
    // cancelled as the relay ends: that branch ends the relay, and no send failed.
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
asio::awaitable<void> relay_messages(FrameSocket& client, FrameSocket& robot,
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

asio::awaitable<void> relay_to_robot(UpgradedConnection client,
                                     http::SharedRobotClient robot_client, RobotTarget robot,
                                     sync::BroadcastSender<Event> events_tx,
                                     sync::BroadcastReceiver<relay::ShutdownSignal> shutdown_rx) {
  FrameSocket client_socket(std::move(client), PeerRole::Client);
  auto opened = co_await open_robot_socket(robot_client, std::move(robot));
  if (!opened) {
    if (opened.error() == HandshakeFailure::Request)
      send_error_event(events_tx, "ws-upgrade-request", UPGRADE_REQUEST_ERROR_TEXT);
    else
      send_error_event(events_tx, "ws-upgrade", CONNECTION_ERROR_TEXT);
    co_return;
  }
  FrameSocket robot_socket(std::move(*opened), PeerRole::Server);
  co_await relay_messages(client_socket, robot_socket, events_tx, shutdown_rx);
}

}  // namespace velkor::websocket
