/*
 * Runs a WebSocket echo server on loopback whose handshake answer a test can switch. accept_loop
 * spawns a serve coroutine per connection; serve reads the upgrade request with Beast, records its
 * head, may wait at a gate, and then answers in the mode set at that moment, either with
 * hand-written bytes or by accepting and running echo. Impl's mutex guards the mode, the gate list
 * and the counters the test thread reads. Each change goes through note, which also wakes wait, so
 * a test can set an answer, connect, and wait up to sixty seconds for a count to be reached.
 */
#include "ws_standin.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace velkor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);  // generous, for loaded machines

// The Sec-WebSocket-Accept value that belongs to `key`, computed with Beast's own handshake
// helper.
std::string accept_key_for(std::string_view key) {
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}
}  // namespace

struct WsStandin::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  WsAnswer answer = WsAnswer::Accept;
  std::string raw_answer;
  bool holding = false;
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  std::vector<std::string> requests;
  std::size_t pongs = 0;
  std::size_t closed_by_frame = 0;
  std::size_t ended_without_frame = 0;

  void note(auto change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }

  asio::awaitable<void> wait_if_held() {
    // A timer set to the latest possible time finishes only when cancelled, so it works as a gate.
    auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex);
      // The holding check and the registration share one lock, so release_handshakes either finds
      // this gate or this handshake already sees holding cleared.
      if (!holding) co_return;
      held.push_back(gate);
    }
    // Cancelling ends the wait with an error that the tuple absorbs, and the handshake goes on.
    co_await gate->async_wait(AS_TUPLE);
  }

  asio::awaitable<void> write_raw(beast::tcp_stream& stream, std::string raw) {
    co_await asio::async_write(stream, asio::buffer(raw), AS_TUPLE);
    // Keep the connection until the peer lets it go.
    char byte;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), AS_TUPLE);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> echo(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, size] = co_await ws.async_read(buffer, AS_TUPLE);
      if (ec) {
        // A close frame from the peer shows as error::closed; any other read error counts as an
        // end without one.
        note([&] { ++(ec == websocket::error::closed ? closed_by_frame : ended_without_frame); });
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      bool is_text = ws.got_text();
      if (is_text && text == "!binary") {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string("bin")), AS_TUPLE);
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string("after-binary")), AS_TUPLE);
      } else if (is_text && text.starts_with("!size")) {
        // Answers with the length of the whole message, prefix included: "!size abc" gives "9".
        co_await ws.async_write(asio::buffer(std::to_string(text.size())), AS_TUPLE);
      } else if (is_text && (text.starts_with("!send ") || text.starts_with("!frame "))) {
        // Large messages, made here rather than sent first: unfragmented for "!frame".
        std::string payload(std::stoull(text.substr(text.find(' ') + 1)), 'b');
        // "!frame 1000000" sends a million 'b' bytes in a single frame, while "!send 1000000" lets
        // Beast fragment them; fragmenting is switched back on afterwards.
        ws.auto_fragment(text.starts_with("!send "));
        co_await ws.async_write(asio::buffer(payload), AS_TUPLE);
        ws.auto_fragment(true);
      } else if (is_text && text == "!ping") {
        co_await ws.async_ping({}, AS_TUPLE);
      } else if (is_text && text == "!close") {
        // Returns without touching either end counter.
        co_await ws.async_close(websocket::close_code::normal, AS_TUPLE);
        co_return;
      } else if (is_text && text == "!drop") {
        // Closes the socket without a close frame and counts that as an end without one.
        beast::get_lowest_layer(ws).socket().close();
        note([&] { ++ended_without_frame; });
        co_return;
      } else {
        ws.text(is_text);
        co_await ws.async_write(buffer.data(), AS_TUPLE);
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, size] = co_await http::async_read(stream, buffer, request, AS_TUPLE);
    if (ec) co_return;
    std::ostringstream head;
    // Only the head (start line and headers) is kept, as printed from the request's base.
    head << request.base();
    note([&] { requests.push_back(head.str()); });
    // The gate comes after recording, so a held handshake already counts in requests() and
    // wait_for_requests.
    co_await wait_if_held();

    WsAnswer mode;
    std::string raw;
    {
      // Mode and raw bytes are read together under the lock, so a set_raw_answer is never seen
      // half applied, and later changes do not affect this connection.
      std::lock_guard lock(mutex);
      mode = answer;
      raw = raw_answer;
    }
    std::string accept = accept_key_for(request[http::field::sec_websocket_key]);
    switch (mode) {
      case WsAnswer::NotFound:
        co_await write_raw(stream, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        co_return;
      case WsAnswer::ConnectionWithKeepAlive:
        co_await write_raw(stream,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade, keep-alive\r\nSec-WebSocket-Accept: " +
                               accept + "\r\n\r\n");
        co_return;
      case WsAnswer::WithSubprotocol:
        co_await write_raw(stream,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n"
                           "Sec-WebSocket-Accept: " +
                               accept + "\r\n\r\n");
        co_return;
      case WsAnswer::WrongAcceptKey:
        // The accept value of a fixed key rather than of the request's key, so the client's check
        // fails unless its key was that same fixed one.
        co_await write_raw(stream,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                               accept_key_for("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n");
        co_return;
      case WsAnswer::DropBeforeAnswer:
        co_return;
      case WsAnswer::Raw:
        // The first "{accept}", 8 bytes long, is replaced by the proper accept value; any later
        // ones stay as written.
        if (auto at = raw.find("{accept}"); at != std::string::npos) raw.replace(at, 8, accept);
        co_await asio::async_write(stream, asio::buffer(raw), AS_TUPLE);
        // Half-closes so the client sees the end after these bytes; ec is reused and its outcome
        // is not checked.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      case WsAnswer::Accept:
        break;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.read_message_max(128 * 1024 * 1024);
    // Runs on every control frame but counts only pongs, such as the answer to "!ping".
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) note([&] { ++pongs; });
    });
    // The request read above is handed to accept, so the handshake is not read from the socket a
    // second time.
    auto [accept_ec] = co_await ws.async_accept(request, AS_TUPLE);
    if (accept_ec) co_return;
    co_await echo(ws);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(AS_TUPLE);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Pred>
  bool wait(Pred pred) const {
    std::unique_lock lock(mutex);
    // pred runs with the mutex held; false means the limit passed before it held.
    return changed.wait_for(lock, WAIT_LIMIT, pred);
  }
};

WsStandin::WsStandin(unsigned threads) : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // At least one thread, so 0 still gives one; all of them run the same io_context, so connections
  // can be served in parallel.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i)
    impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
}

WsStandin::~WsStandin() {
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t WsStandin::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void WsStandin::set_answer(WsAnswer answer) {
  impl_->note([&] { impl_->answer = answer; });
}

void WsStandin::set_raw_answer(std::string bytes) {
  impl_->note([&] {
    impl_->answer = WsAnswer::Raw;
    impl_->raw_answer = std::move(bytes);
  });
}

void WsStandin::hold_handshakes() {
  impl_->note([&] { impl_->holding = true; });
}

void WsStandin::release_handshakes() {
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  impl_->note([&] {
    impl_->holding = false;
    // The gate list is taken out under the lock and cancelled outside it, each cancel posted to
    // the io_context so it runs on a server thread.
    held.swap(impl_->held);
  });
  for (auto& gate : held) asio::post(impl_->io, [gate] { gate->cancel(); });
}

std::vector<std::string> WsStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t WsStandin::requests_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t WsStandin::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

std::size_t WsStandin::closed_by_frame() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_by_frame;
}

std::size_t WsStandin::ended_without_frame() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended_without_frame;
}

bool WsStandin::wait_for_ended(std::size_t count) const {
  return impl_->wait([&] { return impl_->closed_by_frame + impl_->ended_without_frame >= count; });
}

bool WsStandin::wait_for_requests(std::size_t count) const {
  return impl_->wait([&] { return impl_->requests.size() >= count; });
}

}  // namespace velkor::testing

namespace velkor::testing {

bool WsStandin::wait_for_pongs(std::size_t count) const {
  return impl_->wait([&] { return impl_->pongs >= count; });
}

}  // namespace velkor::testing
