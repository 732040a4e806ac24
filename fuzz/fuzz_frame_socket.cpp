// Feeds an arbitrary byte stream to the relay's frame layer as the frames a peer sends
// after its handshake: part as the bytes read with the handshake, the rest through a real
// loopback socket whose sender then stops. Sanitizers catch memory and undefined
// behaviour; every message handed on must be valid UTF-8 within the message limit, and the
// reads must end by themselves once the stream does.
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "asio/as_tuple.hpp"
#include "utf8_properties.hpp"
#include "websocket/frame_socket.hpp"
#include "websocket/limits.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using velkor::AS_TUPLE;
using velkor::websocket::FrameSocket;
using velkor::websocket::PeerRole;
using velkor::websocket::UpgradedConnection;

// One io_context and listener for the whole run: each input only connects a new pair.
struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "frame socket property broken: %s\n", what);
  std::abort();
}

void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

void check_message(std::span<const unsigned char> message) {
  if (message.size() > velkor::websocket::MAX_MESSAGE_BYTES) broken("message over the limit");
  if (!velkor::fuzz::reference_utf8(message).valid) broken("message is not valid UTF-8");
}

// Reads messages until the socket says the connection is over. Each message takes at
// least one frame header of the input, so the count is bounded by it too.
asio::awaitable<void> read_messages(UpgradedConnection connection, PeerRole role,
                                    std::size_t input_size) {
  FrameSocket socket(std::move(connection), role);
  for (std::size_t messages = 0;; ++messages) {
    auto message = co_await socket.read_text();
    if (!message) break;
    if (messages * 2 > input_size) broken("more messages than the input has frames");
    check_message(*message);
  }
  // The socket closes here, which ends the peer's drain.
}

// The peer: sends the rest of the stream, stops sending, and reads whatever comes back
// (pongs, close answers) until the frame socket closes, so that its writes never block.
asio::awaitable<void> send_then_drain(tcp::socket& peer, std::span<const unsigned char> rest) {
  co_await asio::async_write(peer, asio::buffer(rest.data(), rest.size()), AS_TUPLE);
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<unsigned char, 4096> sink;
  for (;;) {
    auto [ec, size] = co_await peer.async_read_some(asio::buffer(sink), AS_TUPLE);
    (void)size;
    if (ec) break;
  }
}

// Connects a fresh pair, then runs both of its ends. Connecting and accepting are
// asynchronous: a blocking connect is cut short by libFuzzer's timer signal.
asio::awaitable<void> exchange(PeerRole role, std::span<const unsigned char> stream,
                               std::size_t early) {
  auto& acceptor = loopback().acceptor;
  tcp::socket peer(acceptor.get_executor());
  auto [connect_ec] = co_await peer.async_connect(acceptor.local_endpoint(), AS_TUPLE);
  if (connect_ec) broken("no loopback connection");
  auto [accept_ec, ours] = co_await acceptor.async_accept(AS_TUPLE);
  if (accept_ec) broken("no loopback connection");
  // Closed with a reset, not a FIN: a run makes hundreds of thousands of connections, and
  // an orderly close would leave each in TIME_WAIT, holding loopback ports for a minute.
  // Set on the descriptor itself: Asio undoes a linger set through it when it destroys the
  // socket, and the frame socket ends by being destroyed.
  ::linger abort_on_close{1, 0};
  ::setsockopt(ours.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
               sizeof(abort_on_close));

  UpgradedConnection connection{std::move(ours),
                                std::string(reinterpret_cast<const char*>(stream.data()), early)};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_messages(std::move(connection), role, stream.size() + 2), rethrow);
  co_await send_then_drain(peer, stream.subspan(early));
}

}  // namespace

// The first byte picks the peer's role (bit 0), the second how much of the rest arrives
// with the handshake (in 255ths); the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  PeerRole role = (data[0] & 1) ? PeerRole::Server : PeerRole::Client;
  std::span<const unsigned char> stream(data + 2, size - 2);

  auto& io = loopback().io;
  asio::co_spawn(io, exchange(role, stream, stream.size() * data[1] / 255), rethrow);
  io.run();
  io.restart();
  return 0;
}
