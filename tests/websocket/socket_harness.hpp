#pragma once

// Loopback peers for the WebSocket tests: a small upgrade server that hands accepted
// sockets to the code under test in tasks of the task runtime, a Beast client whose every
// wait is bounded, and the shared relay state with a recording window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "recording_notices.hpp"
#include "relay/proxy_state.hpp"
#include "relay/relay_services.hpp"

namespace velkor::testing {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Accepts connections on 127.0.0.1 (a port the system picks), reads each request head and
// hands stream and request to `serve`, spawned on the task runtime. Lives until the end of
// the test process.
class UpgradeServer {
 public:
  using Serve =
      std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, UpgradeRequest)>;
  explicit UpgradeServer(Serve serve);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

// An HTTP proxy on 127.0.0.1 that answers CONNECT to a loopback address with a tunnel
// (or, when refusing, with 403) and records each request line. Lives until the end of the
// test process, on a thread of its own.
class ConnectProxy {
 public:
  ConnectProxy();
  std::uint16_t port() const;
  void set_refusing(bool refusing);
  std::vector<std::string> request_lines() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The window of the code under test, one for the whole test process.
RecordingNotices& window();

// What the code under test runs with: window() for its notices, the process's task runtime.
relay::RelayServices test_services();

// Lines written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();

 private:
  int saved_ = -1;
  std::string path_;
};

// A WebSocket client on its own io_context; every wait ends within its wait limit (60 s
// unless set: generous, for loaded machines and sanitizer builds).
class TestClient {
 public:
  // For messages of many MiB, which take long in unoptimised and sanitizer builds.
  void set_wait_limit(std::chrono::seconds limit) { limit_ = limit; }

  // Connects and performs the handshake; false on any failure.
  bool connect(std::uint16_t port, const std::string& target);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();
  // Bytes written to the transport as they are, past the WebSocket layer.
  void send_raw(const std::string& bytes);
  // A masked text frame header announcing `length` payload bytes, with no payload.
  static std::string text_frame_header(std::uint64_t length);
  // The next text message; none when the stream ended, failed or the wait ran out.
  std::optional<std::string> read_text();
  // The bytes that arrive on the transport, past the WebSocket layer, until the server ends
  // the connection; none when the wait ran out first.
  std::optional<std::string> read_raw_to_end();
  // True once the connection ends (any message before the end is skipped), or when a send
  // already found it gone.
  bool wait_for_end();
  // Whether the end came with a close frame from the server.
  bool closed_by_frame() const { return closed_by_frame_; }
  // Stops reading; the transport keeps whatever arrives until its buffers are full.
  void set_receive_buffer(int bytes);
  void drop();

  boost::beast::websocket::stream<boost::beast::tcp_stream>& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> socket_{io_};
  std::chrono::seconds limit_{60};
  bool closed_by_frame_ = false;
  bool write_failed_ = false;
};

}  // namespace velkor::testing
