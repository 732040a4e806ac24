/*
 * Provides the loopback peers for the WebSocket tests. UpgradeServer accepts on the process-wide
 * task runtime, spreads connections over its shards, reads one HTTP request head and hands the
 * stream to a caller-supplied coroutine. ConnectProxy runs its own io_context on a detached thread
 * and records every request line under a mutex. TestClient drives its private io_context only from
 * inside each call, and run_until bounds every wait. StderrCapture temporarily points file
 * descriptor 2 at a temporary file.
 */
#include "socket_harness.hpp"

#include <array>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "asio/as_tuple.hpp"
#include "headless_relay.hpp"
#include "runtime/task_runtime.hpp"

namespace velkor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// On a read error the coroutine returns and the stream, with its socket, is destroyed, so the
// client only sees the connection close. Otherwise `serve` takes ownership of both the stream and
// the parsed request.
asio::awaitable<void> read_and_serve(tcp::socket socket, const UpgradeServer::Serve& serve) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  UpgradeRequest request;
  auto [ec, size] = co_await http::async_read(stream, buffer, request, AS_TUPLE);
  if (ec) co_return;
  co_await serve(std::move(stream), std::move(request));
}

// Both pointers are shared so that the acceptor and the callback stay alive for as long as this
// loop runs, after the constructor has returned. The first accept error ends the loop for good.
asio::awaitable<void> accept_forever(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<UpgradeServer::Serve> serve) {
  for (;;) {
    auto shard = runtime::TaskRuntime::global().next_shard();
    // Accepting onto the shard's executor binds the new socket's I/O to that shard, and the
    // serving task is spawned there as well.
    auto [ec, socket] = co_await acceptor->async_accept(shard, AS_TUPLE);
    if (ec) co_return;
    runtime::spawn_on(shard, read_and_serve(std::move(socket), *serve));
  }
}

}  // namespace

// Binding to port 0 lets the system choose a free port. The port is read back only after bind and
// then cached, since the acceptor itself is owned by the accept coroutine alone.
UpgradeServer::UpgradeServer(Serve serve) {
  auto& runtime = runtime::TaskRuntime::global();
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.context());
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor->open(endpoint.protocol());
  acceptor->bind(endpoint);
  acceptor->listen();
  port_ = acceptor->local_endpoint().port();
  runtime::spawn_on(acceptor->get_executor(),
                    accept_forever(acceptor, std::make_shared<Serve>(std::move(serve))));
}

// `mutex` guards `refusing` and `lines`, because tests read and set them from their own thread
// while the proxy thread runs `io`.
struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  mutable std::mutex mutex;
  bool refusing = false;
  std::vector<std::string> lines;

  // Copies bytes until a read or write fails, then half-closes `to`. The peer sees end-of-stream
  // in this direction while the other pump keeps running.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char data[16384];
    for (;;) {
      auto [read_ec, n] = co_await from.async_read_some(asio::buffer(data), AS_TUPLE);
      if (read_ec) break;
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(data, n), AS_TUPLE);
      if (write_ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // "CONNECT 127.0.0.1:port HTTP/1.1": the loopback endpoint, or none for anything else.
  static std::optional<tcp::endpoint> loopback_target(const std::string& line) {
    std::istringstream words(line);
    std::string method, authority;
    words >> method >> authority;
    // Splitting at the last colon keeps IPv6 authorities whole; for example "[::1]:9000" gives
    // host "[::1]" and port "9000".
    auto colon = authority.rfind(':');
    if (method != "CONNECT" || colon == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto host = authority.substr(0, colon);
    // Strips one leading and one trailing character, so "[::1]" becomes "::1" for make_address.
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto address = asio::ip::make_address(host, ec);
    if (ec || !address.is_loopback()) return std::nullopt;
    return tcp::endpoint(address,
                         static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
  }

  asio::awaitable<void> serve(tcp::socket client) {
    std::string head;
    // `size` counts bytes up to and including the blank line; `head` may already hold tunnel bytes
    // read past it.
    auto [ec, size] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", AS_TUPLE);
    if (ec) co_return;
    auto line = head.substr(0, head.find("\r\n"));
    bool refuse;
    {
      // The line is recorded before any decision, so refused and non-CONNECT requests are listed
      // too.
      std::lock_guard lock(mutex);
      lines.push_back(line);
      refuse = refusing;
    }
    auto target = loopback_target(line);
    tcp::socket upstream(io);
    if (!refuse && target) {
      auto [connect_ec] = co_await upstream.async_connect(*target, AS_TUPLE);
      // An upstream that cannot be reached is answered like a refusal.
      refuse = bool(connect_ec);
    }
    if (refuse || !target) {
      std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), AS_TUPLE);
      co_return;
    }
    std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(answer), AS_TUPLE);
    // Bytes that came after the head belong to the tunnel.
    if (head.size() > size) {
      std::string early = head.substr(size);
      co_await asio::async_write(upstream, asio::buffer(early), AS_TUPLE);
    }
    using namespace asio::experimental::awaitable_operators;
    // Completes only once both directions have ended; each one ends at its own read or write
    // error.
    co_await (pump(client, upstream) && pump(upstream, client));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(AS_TUPLE);
      if (ec) co_return;
      // Every connection shares the single proxy thread, so the serve coroutines interleave on it.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds its own copy of `impl_`, which keeps Impl and `io` alive after the
  // ConnectProxy is gone. The accept loop is spawned first so that run() has work and does not
  // return at once.
  std::thread([impl = impl_] { impl->io.run(); }).detach();
}

std::uint16_t ConnectProxy::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void ConnectProxy::set_refusing(bool refusing) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusing = refusing;
}

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

namespace {

std::shared_ptr<RecordingNotices> shared_window() {
  // The heap shared_ptr is never deleted, so the recorder outlives static destruction at exit.
  // Every caller shares the same RecordingNotices.
  static auto* recorder = new std::shared_ptr<RecordingNotices>(new RecordingNotices());
  return *recorder;
}

}  // namespace

RecordingNotices& window() {
  return *shared_window();
}

relay::RelayServices test_services() {
  return headless_services(shared_window());
}

StderrCapture::StderrCapture() {
  char path[] = "/tmp/velkor-stderr-XXXXXX";
  // mkstemp replaces the XXXXXX in `path` with a unique name and opens that file.
  int fd = mkstemp(path);
  path_ = path;
  // Flushing first sends output already buffered to the real stderr, not into the capture.
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  // fd 2 now refers to the file, so this descriptor is no longer needed.
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  // Restores the saved descriptor before removing the file.
  unlink(path_.c_str());
}

std::string StderrCapture::text() {
  // Without this flush, buffered stderr text would be missing from the file. Each call returns
  // everything written since construction.
  std::fflush(stderr);
  std::ifstream file(path_);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

namespace {

// Runs the io_context until `done` or the limit; a late operation is cancelled.
template <class Done>
void run_until(asio::io_context& io, beast::tcp_stream& stream, std::chrono::seconds limit,
               Done done) {
  // A previous run leaves `io` stopped, so it must be restarted before it can run again.
  io.restart();
  io.run_for(limit);
  if (!done()) {
    // The handlers capture the caller's locals by reference. Cancelling, then running until they
    // complete with operation_aborted, keeps any of them from running after the caller returns.
    stream.socket().cancel();
    io.restart();
    io.run();
  }
}

}  // namespace

bool TestClient::connect(std::uint16_t port, const std::string& target) {
  auto& stream = beast::get_lowest_layer(socket_);
  // would_block marks "not finished yet"; only the connect or handshake handler replaces it.
  boost::system::error_code result = asio::error::would_block;
  stream.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code ec) {
        if (ec) {
          result = ec;
          return;
        }
        // The handshake is chained inside the connect handler, so `result` holds the first failure
        // or the handshake's outcome.
        socket_.async_handshake("127.0.0.1", target,
                                [&](boost::system::error_code hs) { result = hs; });
      });
  run_until(io_, stream, limit_, [&] { return result != asio::error::would_block; });
  // Raises the read limit to 128 MiB so replies larger than the stream's default can be read.
  socket_.read_message_max(128 * 1024 * 1024);
  return !result;
}

void TestClient::send_text(const std::string& text) {
  socket_.text(true);
  boost::system::error_code ec;
  socket_.write(asio::buffer(text), ec);
  // Once set, the flag stays true; wait_for_end uses it to tell a connection already gone apart
  // from a timeout.
  write_failed_ = write_failed_ || ec;
}

void TestClient::send_binary(const std::string& bytes) {
  socket_.binary(true);
  boost::system::error_code ec;
  socket_.write(asio::buffer(bytes), ec);
  write_failed_ = write_failed_ || ec;
}

void TestClient::ping() {
  boost::system::error_code ignored;
  socket_.ping({}, ignored);
}

void TestClient::send_raw(const std::string& bytes) {
  boost::system::error_code ignored;
  // Written on the bare TCP socket, so no WebSocket framing or masking is added.
  asio::write(beast::get_lowest_layer(socket_).socket(), asio::buffer(bytes), ignored);
}

std::string TestClient::text_frame_header(std::uint64_t length) {
  std::string header = "\x81\xff";
  // The length goes as eight bytes, most significant first; for example, 100 gives seven zero
  // bytes followed by 0x64. The four appended bytes serve as the masking key.
  for (int shift = 56; shift >= 0; shift -= 8)
    header.push_back(static_cast<char>((length >> shift) & 0xff));
  return header + "mask";
}

std::optional<std::string> TestClient::read_text() {
  for (;;) {
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    socket_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    run_until(io_, beast::get_lowest_layer(socket_), limit_, [&] { return result.has_value(); });
    if (!result || *result) {
      // A `closed` error means the server sent a close frame.
      if (result && *result == beast::websocket::error::closed) closed_by_frame_ = true;
      return std::nullopt;
    }
    // Binary messages are skipped and reading continues.
    if (socket_.got_text()) return beast::buffers_to_string(buffer.data());
  }
}

std::optional<std::string> TestClient::read_raw_to_end() {
  auto& stream = beast::get_lowest_layer(socket_);
  std::string bytes;
  bool ended = false;
  std::array<char, 4096> chunk;
  // Each completion appends its bytes and issues the next read until the first error,
  // end-of-stream included.
  std::function<void()> read_next = [&] {
    stream.socket().async_read_some(asio::buffer(chunk),
                                    [&](boost::system::error_code ec, std::size_t size) {
                                      bytes.append(chunk.data(), size);
                                      if (ec) {
                                        ended = true;
                                        return;
                                      }
                                      read_next();
                                    });
  };
  read_next();
  run_until(io_, stream, limit_, [&] { return ended; });
  if (!ended) return std::nullopt;
  return bytes;
}

bool TestClient::wait_for_end() {
  for (;;) {
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    socket_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    run_until(io_, beast::get_lowest_layer(socket_), limit_, [&] { return result.has_value(); });
    // False when no completion arrived at all.
    if (!result) return false;
    // A stream whose write failed refuses reads: the connection was gone already.
    if (*result == asio::error::operation_aborted) return write_failed_;
    if (*result) {
      // Any other error counts as the end; only `closed` records a close frame.
      closed_by_frame_ = *result == beast::websocket::error::closed;
      return true;
    }
  }
}

void TestClient::set_receive_buffer(int bytes) {
  auto& stream = beast::get_lowest_layer(socket_);
  // Opening the socket before connect lets the small receive buffer apply to the connection that
  // async_connect then makes on it.
  stream.socket().open(tcp::v4());
  stream.socket().set_option(asio::socket_base::receive_buffer_size(bytes));
}

void TestClient::drop() {
  // Closes the transport without a WebSocket close frame.
  beast::get_lowest_layer(socket_).socket().close();
}

}  // namespace velkor::testing
