#include "websocket/status_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <variant>

#include "asio/as_tuple.hpp"
#include "events/debug_text.hpp"
#include "events/event_reader.hpp"
#include "events/event_writer.hpp"
#include "relay/state_changes.hpp"
#include "websocket/race.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using events::Event;

namespace {

// The forwarder keeps at most this many events of its own while the send channel is full:
// the one it is queueing and as many as the broadcast channel holds for it. One more means
// the client has fallen more than CHANNEL_CAPACITY events behind.
constexpr std::size_t MAX_FORWARDER_BACKLOG = sync::CHANNEL_CAPACITY + 1;

void report_socket_error(relay::WindowNotices& notices, const char* code, const char* line,
                         const std::string& error) {
  std::fprintf(stderr, "%s%s\n", line, error.c_str());
  notices.emit_error(code, relay::STATUS_SOCKET_ERROR_TEXT);
}

asio::awaitable<bool> was_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The events broadcast to the send channel. While the send channel is full the forwarder
// keeps taking broadcast events into a backlog of its own, so that a client that stopped reading is
// cut off once it lags, even though its sender loop may wait forever on the socket.
asio::awaitable<void> forward_broadcast(sync::BroadcastReceiver<Event>& events_rx,
                                        ChannelSender<Event> tx, relay::WindowNotices& notices) {
  std::deque<Event> backlog;
  for (;;) {
    if (backlog.empty()) {
      auto received = co_await events_rx.recv();
      if (!received) co_return;  // lagged, closed, or the race is over
      backlog.push_back(std::move(*received));
    }
    while (!backlog.empty()) {
      auto queued = tx.try_send(backlog.front());
      if (queued && !*queued) break;  // full
      if (!queued)
        report_socket_error(
            notices, "ERR002",
            "Error when adding broadcasted event to send channel: ", CHANNEL_CLOSED_TEXT);
      backlog.pop_front();
    }
    if (backlog.empty()) continue;

    // Wait for room without consuming anything; a broadcast event that comes first joins
    // the backlog.
    auto woken = co_await (tx.wait_for_room() || events_rx.recv());
    if (woken.index() == 1) {
      auto& received = std::get<1>(woken);
      if (!received) co_return;
      backlog.push_back(std::move(*received));
      if (backlog.size() > MAX_FORWARDER_BACKLOG) co_return;
    }
  }
}

// The client's messages to commands and answers.
asio::awaitable<void> read_commands(WebSocket& socket, const relay::SharedProxyState& proxy_state,
                                    const sync::BroadcastSender<Event>& events_tx,
                                    ChannelSender<Event> tx, relay::WindowNotices& notices) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await socket.async_read(buffer, AS_TUPLE);
    if (ec) co_return;                 // closed by the client, or failed
    if (!socket.got_text()) continue;  // binary: no answer (control frames never get here)
    std::string_view text(static_cast<const char*>(buffer.data().data()), size);
    auto answer = handle_command_text(text, proxy_state, events_tx, notices);
    if (!answer) continue;
    auto queued = co_await tx.send(std::move(*answer));
    if (queued) continue;
    if (queued.error() == ChannelError::Cancelled) co_return;
    report_socket_error(notices, "ERR003",
                        "Error when adding error event to send channel: ", CHANNEL_CLOSED_TEXT);
  }
}

// The send channel to the socket, one flushed text message per event.
asio::awaitable<void> send_to_client(WebSocket& socket, ChannelReceiver<Event>& rx,
                                     relay::WindowNotices& notices) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return;  // every sender gone, or the race is over
    auto json = events::serialize_event(*event);
    if (!json) {
      report_socket_error(notices, "ERR004",
                          "Failed to serialize event for quorvix client: ", json.error());
      continue;
    }
    auto [ec, size] = co_await socket.async_write(asio::buffer(*json), AS_TUPLE);
    if (!ec) continue;
    if (co_await was_cancelled() || is_client_departure(ec)) co_return;
    report_socket_error(notices, "ERR005",
                        "Error when sending event to quorvix client: ", ec.message());
    co_return;
  }
}

// The three loops, raced; the first to end ends the connection. The socket is released (no
// close frame of ours) when this returns. The receiver of the send channel outlives the race, so
// the queue closes only once all three loops have stopped: a send still waiting for room is then
// cancelled with its loop, not failed.
asio::awaitable<void> run_status_client(WebSocket socket, relay::SharedProxyState proxy_state,
                                        sync::BroadcastReceiver<Event> events_rx,
                                        sync::BroadcastSender<Event> events_tx,
                                        ChannelSender<Event> tx, ChannelReceiver<Event> rx,
                                        relay::SharedWindowNotices notices) {
  std::exception_ptr fatal;
  auto forwarder = run_branch(forward_broadcast(events_rx, tx, *notices), fatal);
  auto command_reader =
      run_branch(read_commands(socket, proxy_state, events_tx, std::move(tx), *notices), fatal);
  auto sender = run_branch(send_to_client(socket, rx, *notices), fatal);
  co_await race_branches(std::move(forwarder), std::move(command_reader), std::move(sender),
                         pick_first_branch());
  if (fatal) std::rethrow_exception(fatal);
}

}  // namespace

bool is_client_departure(const boost::system::error_code& ec) {
  // Beast aborts a write once the reading side has seen the client's close frame or the
  // end of its stream; the system refuses one to a peer that reset or left.
  return ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_reset || ec == asio::error::eof ||
         ec == asio::error::not_connected || ec == beast::websocket::error::closed;
}

std::optional<Event> handle_command_text(std::string_view text,
                                         const relay::SharedProxyState& proxy_state,
                                         const sync::BroadcastSender<Event>& events_tx,
                                         relay::WindowNotices& notices) {
  auto event = events::deserialize_event(text);
  if (!event) return Event::error(UNPROCESSABLE_COMMAND_CODE, UNPROCESSABLE_COMMAND_TEXT);
  const auto* command = event->get_if<events::IpContent>();
  if (command == nullptr || command->action != events::EventAction::Set)
    return Event::error(INVALID_COMMAND_CODE, INVALID_COMMAND_TEXT);

  {
    auto state = proxy_state->lock();
    relay::set_robot_ip(*state, command->payload.ip, notices);
  }
  auto announcement = Event::ip(command->payload.ip);
  if (!events_tx.send(announcement))
    std::fprintf(stderr,
                 "Error while sending event to ws. This should never happen because this "
                 "function is only called when a quorvix client is connected. Event: %s, "
                 "Error: %s\n",
                 events::debug_text(announcement).c_str(), sync::SendError::text);
  return std::nullopt;
}

asio::awaitable<void> send_first_event(ChannelSender<Event> tx, bool active,
                                       std::optional<net::IpAddress> robot_ip,
                                       relay::SharedWindowNotices notices) {
  auto queued = co_await tx.send(Event::proxy_status(active, robot_ip));
  if (!queued)
    report_socket_error(*notices, "ERR001",
                        "Error when adding first event to send channel: ", CHANNEL_CLOSED_TEXT);
}

asio::awaitable<void> open_status_socket(relay::SharedProxyState proxy_state, WebSocket socket,
                                         sync::BroadcastReceiver<Event> events_rx,
                                         sync::BroadcastSender<Event> events_tx,
                                         relay::RelayServices services) {
  apply_socket_settings(socket);
  socket.text(true);
  auto [tx, rx] = make_send_channel<Event>(sync::CHANNEL_CAPACITY);
  auto [active, robot_ip] = [&] {
    auto state = proxy_state->lock();
    return std::pair(state->active, state->robot_ip);
  }();
  services.tasks.spawn(socket.get_executor(),
                       send_first_event(tx, active, robot_ip, services.notices));
  return run_status_client(std::move(socket), std::move(proxy_state), std::move(events_rx),
                           std::move(events_tx), std::move(tx), std::move(rx),
                           std::move(services.notices));
}

}  // namespace velkor::websocket
