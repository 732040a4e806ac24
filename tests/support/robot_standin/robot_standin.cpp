/*
 * Runs a small HTTP/1.1 server on its own io_context and thread. accept_loop spawns one serve
 * coroutine per connection; serve reads one request at a time through read_request, records its
 * raw bytes and builds the answer from the path. Impl's mutex guards the request list and the
 * connection count that the test thread reads. Requests are framed by chunked coding or
 * Content-Length, and bytes past one request stay in the connection's buffer for the next. Some
 * paths end the connection themselves, while the rest reach the shared write at the bottom and
 * loop.
 */
#include "robot_standin.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <thread>

namespace velkor::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completions come back as (error, value) tuples instead of throwing, so each await checks its own
// error code.
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

const unsigned char GZIP_HELLO[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57,
    0x28, 0xca, 0x4f, 0xca, 0x2f, 0xe1, 0x02, 0x00, 0x09, 0x51, 0x58, 0xe7, 0x0c, 0x00, 0x00, 0x00};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The value of the first header `name` (lower case) in a raw head, if any.
std::optional<std::string> header_value(const std::string& head, const std::string& name) {
  // Starts at the end of the request line, so that line is never taken for a header, and each pass
  // takes the text between one CRLF and the next; the blank line that ends the head stops the
  // scan.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    auto colon = line.find(':');
    // The name must fill everything before the colon and is compared case-insensitively against
    // `name`, which must already be lower case: "Content-Length: 12" matches "content-length" and
    // gives "12" once leading spaces are dropped.
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) same = same && lower(line[i]) == name[i];
      if (same) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    at = end;
  }
  return std::nullopt;
}

// The form-decoded value of `name` in a request target's query, empty when absent.
std::string query_value(const std::string& target, const std::string& name) {
  auto query_start = target.find('?');
  if (query_start == std::string::npos) return {};
  std::string query = target.substr(query_start + 1);
  // Walks the &-separated pairs: for target "/redirect-with/301?a=1&to=%2Fx+y" and name "to" the
  // result is "/x y".
  std::size_t at = 0;
  // The <= bound lets the last pair, which has no & after it, be read; find's npos is clamped to
  // the query size.
  while (at <= query.size()) {
    std::size_t end = std::min(query.find('&', at), query.size());
    std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) {
      std::string value;
      for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') {
          value += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size()) {
          value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += pair[i];
        }
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

// Content-Length always gives the body's size, also for HEAD, where the body itself is left out.
std::string reply(int status, const std::string& extra_headers, const std::string& body,
                  bool head_only) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Standin\r\n" + extra_headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_only) text += body;
  return text;
}

}  // namespace

// Each byte depends only on its absolute position, so pieces written at any offset join into one
// stream a reader can check: positions 0, 1 and 2 give 0, 131 and 6 (262 & 0xff).
std::string standin_pattern(std::size_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(((offset + i) * 131 + (offset + i) / 251) & 0xff);
  return bytes;
}

// State shared by the io thread and test threads; requests and connections are touched only under
// mutex.
struct RobotStandin::Impl {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::size_t connections = 0;

  void record(std::string raw) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(raw));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(AS_TUPLE);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        // Counted on accept, before any request is read, so connections that never send anything
        // count too.
        ++connections;
      }
      // A request the stand-in cannot read (a bad number in its path or length) ends
      // only that connection, never the stand-in.
      asio::co_spawn(context, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  // Reads one request; its raw bytes, or nothing when the peer closed or broke off.
  static asio::awaitable<std::optional<std::string>> read_request(tcp::socket& socket,
                                                                  std::string& buffer) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await read_more(socket, buffer)) co_return std::nullopt;
    }
    std::string head = buffer.substr(0, head_end + 4);
    std::size_t total = head.size();
    auto transfer_encoding = header_value(head, "transfer-encoding");
    // Coding names are case-insensitive: "CHUNKED" is chunked too.
    if (transfer_encoding)
      for (char& c : *transfer_encoding) c = lower(c);
    // Chunked coding is checked first and wins over Content-Length; with neither, the request is
    // the head alone.
    if (transfer_encoding && transfer_encoding->find("chunked") != std::string::npos) {
      // Chunks until the zero-size one and the empty line after it.
      std::size_t at = total;
      for (;;) {
        std::size_t line_end;
        while ((line_end = buffer.find("\r\n", at)) == std::string::npos)
          if (!co_await read_more(socket, buffer)) co_return std::nullopt;
        // Each chunk is a hex size line, the data and a CRLF: after a head,
        // "5\r\nhello\r\n0\r\n\r\n" moves `at` 10 bytes past the head, and the zero chunk then
        // moves it 5 more.
        std::size_t size = std::stoul(buffer.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2 + size + 2;
        while (buffer.size() < at)
          if (!co_await read_more(socket, buffer)) co_return std::nullopt;
        // The zero-size chunk is tested only after its closing empty line has arrived, so that
        // line belongs to this request.
        if (size == 0) break;
      }
      total = at;
    } else if (auto length = header_value(head, "content-length")) {
      total += std::stoul(*length);
      while (buffer.size() < total)
        if (!co_await read_more(socket, buffer)) co_return std::nullopt;
    }
    // Anything past `total` is the start of the next request on this connection and stays in the
    // buffer.
    std::string raw = buffer.substr(0, total);
    buffer.erase(0, total);
    co_return raw;
  }

  // Appends what one read delivers, up to 8 KiB; returns false on any error, including the peer's
  // orderly close.
  static asio::awaitable<bool> read_more(tcp::socket& socket, std::string& buffer) {
    char chunk[8192];
    auto [ec, size] = co_await socket.async_read_some(asio::buffer(chunk), AS_TUPLE);
    if (ec) co_return false;
    buffer.append(chunk, size);
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      auto raw = co_await read_request(socket, buffer);
      if (!raw) co_return;
      record(*raw);
      // The target is whatever lies between the first and the last space of the request line, and
      // the path is the target without its query.
      std::string request_line = raw->substr(0, raw->find("\r\n"));
      auto first_space = request_line.find(' ');
      std::string method = request_line.substr(0, first_space);
      std::string target =
          request_line.substr(first_space + 1, request_line.rfind(' ') - first_space - 1);
      std::string path = target.substr(0, target.find('?'));
      bool head_only = method == "HEAD";

      std::string answer;
      if (path.starts_with("/status/")) {
        // The offsets skip fixed prefixes: "/status/" is 8 bytes, so /status/418 answers 418 with
        // the body "status 418".
        int status = std::stoi(path.substr(8));
        answer = reply(status, "X-Robot: yes\r\n", "status " + std::to_string(status), head_only);
      } else if (path == "/gzip") {
        answer = reply(200, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n",
                       standin_gzip_body(), head_only);
      } else if (path == "/chunked") {
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!head_only) answer += "5\r\nhello\r\n7\r\n, robot\r\n0\r\n\r\n";
      } else if (path == "/cors") {
        answer = reply(200,
                       "Access-Control-Allow-Origin: *\r\nVary: Accept-Encoding\r\n"
                       "Access-Control-Allow-Credentials: true\r\n",
                       "cors", head_only);
      } else if (path.starts_with("/redirect-with/")) {
        // Status and Location both come from the request: /redirect-with/307?to=/a answers 307
        // with Location /a.
        answer = reply(std::stoi(path.substr(15)),
                       "Location: " + query_value(target, "to") + "\r\n", "redirected", head_only);
      } else if (path.starts_with("/reason/")) {
        auto text = query_value(target, "text");
        // The status line is built from the path as given: /reason/299?text=Odd+Thing gives
        // "HTTP/1.1 299 Odd Thing", and with no text it is "HTTP/1.1 299".
        answer = "HTTP/1.1 " + path.substr(8) + (text.empty() ? "" : " " + text) +
                 "\r\nContent-Length: 6\r\n\r\n";
        if (!head_only) answer += "reason";
      } else if (path.starts_with("/not-http/")) {
        // The explicit length of 16 keeps the leading zero byte and everything after it; built
        // from a plain char pointer, the string would stop at the first zero byte.
        answer = path == "/not-http/text" ? "hello from the robot\n"
                                          : std::string("\x00\x01\xfe\xffnot http\r\n\r\n", 16);
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      } else if (path == "/redirect-ftp") {
        answer = reply(302, "Location: ftp://127.0.0.1/file\r\n", "", head_only);
      } else if (path.starts_with("/redirect/") && path != "/redirect/0") {
        // Each answer points one step lower: /redirect/2 leads to /redirect/1 and then
        // /redirect/0, which no branch above takes, so it ends at the echo.
        int left = std::stoi(path.substr(10));
        answer =
            reply(302, "Location: /redirect/" + std::to_string(left - 1) + "\r\n", "", head_only);
      } else if (path == "/reset") {
        std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
        co_await asio::async_write(socket, asio::buffer(part), AS_TUPLE);
        // Linger 0: closing sends a reset instead of an orderly end.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      } else if (path.starts_with("/slow/")) {
        // The pause is awaited on this connection's executor, so other connections are still
        // served meanwhile.
        asio::steady_timer pause(socket.get_executor(),
                                 std::chrono::milliseconds(std::stoi(path.substr(6))));
        co_await pause.async_wait(AS_TUPLE);
        answer = reply(200, "", "late", head_only);
      } else if (path.starts_with("/big/") || path.starts_with("/big-cut/")) {
        // The pattern in 64 KiB writes; "-cut" announces twice the length and ends early.
        bool cut = path.starts_with("/big-cut/");
        // With "-cut", /big-cut/100 announces 200 bytes but sends 100.
        std::size_t size = std::stoul(path.substr(cut ? 9 : 5));
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cut ? 2 * size : size) +
            "\r\nX-Robot: big\r\n\r\n";
        auto [head_error, head_written] =
            co_await asio::async_write(socket, asio::buffer(head), AS_TUPLE);
        (void)head_written;
        // On HEAD, or when the head could not be written, the loop moves on to the next request
        // with no body; the shared write at the bottom is skipped.
        if (head_error || head_only) continue;
        bool failed = false;
        // Pieces of at most 64 KiB, each a slice of the pattern at its own offset: 150000 bytes go
        // out as 65536, 65536 and 18928.
        for (std::size_t at = 0; at < size && !failed; at += 65536) {
          auto piece = standin_pattern(at, std::min<std::size_t>(65536, size - at));
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), AS_TUPLE);
          (void)n;
          failed = bool(ec);
        }
        if (failed) co_return;
        if (cut) {
          // An orderly end before the announced length. A reset would do as well on the
          // wire, but one that arrives while the relay's receive window is closed (the relay
          // pauses a reader that lags) can be dropped as out of window, and then nothing
          // ever ends the read.
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
        continue;
      } else if (path == "/odd-framing") {
        // Framing and connection headers the relay must not pass on, the body ended by
        // closing the connection.
        answer =
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nConnection: close, X-Hop\r\n"
            "X-Hop: 1\r\nKeep-Alive: timeout=5\r\nTrailer: X-T\r\nX-Bare: a\rb\r\n"
            "X-Kept: yes\r\n\r\n";
        if (!head_only) answer += "identity body";
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      } else if (path == "/no-content" || path == "/not-modified") {
        // These two ignore head_only because their body is empty either way.
        answer = std::string("HTTP/1.1 ") + (path == "/no-content" ? "204" : "304") +
                 " Standin\r\nContent-Length: 0\r\nX-Robot: yes\r\n\r\n";
      } else if (path == "/then-close") {
        // A reply that keeps the connection open, which the stand-in then closes.
        answer = reply(200, "", "closing", head_only);
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      } else if (path == "/raw") {
        // The decoded value goes out with no framing at all, so a test can send any bytes; %0D%0A
        // in the query becomes a CRLF.
        answer = query_value(target, "reply");
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      } else if (path == "/then-stray") {
        // A reply, then after a pause bytes nobody asked for, as a time-out reply would be.
        answer = reply(200, "", "first", head_only);
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
        asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(AS_TUPLE);
        std::string stray = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(stray), AS_TUPLE);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      } else if (path == "/drop") {
        co_return;  // the connection closes with no reply
      } else if (path == "/hang") {
        // Reads and discards until the peer closes or the read fails; nothing is ever written.
        while (co_await read_more(socket, buffer)) {
        }
        co_return;
      } else if (path == "/close") {
        answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        if (!head_only) answer += "until the end";
        co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      } else {
        // The body is the whole raw request, head included, and X-Echo is sent twice.
        answer = reply(200, "Content-Type: application/octet-stream\r\nX-Echo: 1\r\nX-Echo: 2\r\n",
                       *raw, head_only);
      }
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
      (void)written;
      if (ec) co_return;
    }
  }
};

RobotStandin::RobotStandin(const std::string& address) : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port; port() reads it back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The accept loop is queued before the thread calls run, so run has work and does not return at
  // once.
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  // The thread holds its own copy of the shared Impl, which keeps it alive while the context runs.
  impl_->thread = std::thread([impl = impl_] { impl->context.run(); });
}

RobotStandin::~RobotStandin() {
  // stop makes run return without resuming coroutines that are still waiting; join then waits for
  // the thread to end.
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t RobotStandin::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::vector<std::string> RobotStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::string RobotStandin::last_request() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.empty() ? std::string() : impl_->requests.back();
}

std::size_t RobotStandin::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::string standin_gzip_body() {
  return std::string(reinterpret_cast<const char*>(GZIP_HELLO), sizeof GZIP_HELLO);
}

}  // namespace velkor::testing
