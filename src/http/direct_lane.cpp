#include "http/direct_lane.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

#include "asio/as_tuple.hpp"
#include "http/direct_request.hpp"
#include "http/robot_exchange.hpp"
#include "text/text.hpp"

namespace velkor::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;
// libcurl's limits: the headers of one reply, and a chunk's size line.
constexpr std::size_t MAX_REPLY_HEAD = 300 * 1024;
constexpr std::size_t MAX_CHUNK_LINE = 16 * 1024;
// Idle connections kept per robot address and shard, and how long one stays (libcurl's
// default age for a connection it reuses).
constexpr std::size_t POOLED_CONNECTIONS_PER_ADDRESS = 64;
constexpr auto MAX_IDLE_AGE = std::chrono::seconds(118);

}  // namespace

// One connection to the robot with the bytes read from it that no reply has used yet.
struct RobotConnection {
  explicit RobotConnection(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since{};
};

namespace {

std::string_view unread(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Checked right after each wait, without another co_await of an awaitable (which throws
// once the coroutine is cancelled): a cancelled wait may still have completed normally.
bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

enum class ReadEnd { data, end, failed, cancelled };

ReadEnd read_end_of(const boost::system::error_code& error) {
  if (!error) return ReadEnd::data;
  return error == asio::error::eof ? ReadEnd::end : ReadEnd::failed;
}

asio::awaitable<ReadEnd> read_more(RobotConnection& connection) {
  auto [error, size] =
      co_await connection.socket.async_read_some(connection.buffer.prepare(READ_SIZE), AS_TUPLE);
  connection.buffer.commit(size);
  if (error == asio::error::operation_aborted ||
      is_cancelled(co_await asio::this_coro::cancellation_state))
    co_return ReadEnd::cancelled;
  co_return read_end_of(error);
}

// How the body of a reply is delimited, and how far it has been read.
struct BodyFraming {
  enum class Kind { none, length, chunked, until_close };
  enum class ChunkStep { size_line, data, data_end, trailers };
  Kind kind = Kind::none;
  std::uint64_t left = 0;  // of the whole body (length) or of this chunk (chunked)
  ChunkStep step = ChunkStep::size_line;
};

// A Content-Length as libcurl reads it: digits after an optional "+", anything after them
// ignored; none for a value past 64 bits (the body then runs to the connection's end).
std::optional<std::uint64_t> content_length_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value > std::uint64_t{INT64_MAX}) return std::nullopt;
  (void)end;
  return value;
}

// False for a Content-Length line libcurl refuses (no digits, or a sign); the length of a
// 204 or 304 reply is not read at all.
bool length_is_valid(unsigned status, std::string_view line) {
  auto colon = line.find(':');
  if (status == 204 || status == 304 || !iequals(line.substr(0, colon), "Content-Length"))
    return true;
  auto text = text::trim(line.substr(colon + 1), " \t\r\n");
  if (text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

bool has_unknown_transfer_coding(const Headers& headers) {
  for (const auto& header : headers) {
    if (!iequals(header.name, "Transfer-Encoding")) continue;
    std::string_view tokens = header.value;
    while (!tokens.empty()) {
      auto comma = tokens.find(',');
      auto token = text::trim(tokens.substr(0, comma), " \t");
      if (!token.empty() && !iequals(token, "chunked") && !iequals(token, "identity")) return true;
      if (comma == std::string_view::npos) break;
      tokens.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A line of a head after its status line: "Name: value", or from the third line on a
// folded continuation that starts with a blank.
bool is_header_line(std::string_view line, std::size_t line_number) {
  if (line_number > 2 && (line.front() == ' ' || line.front() == '\t')) return true;
  return line.find(':') != std::string_view::npos;
}

// The framing libcurl reads a reply's body by: none for HEAD, 204 and 304; chunks when a
// Transfer-Encoding names them; the last Content-Length; else the end of the connection.
BodyFraming framing_of(unsigned status, bool is_head, const Headers& headers) {
  BodyFraming framing;
  if (is_head || status == 204 || status == 304) return framing;
  if (lists_token(headers, "Transfer-Encoding", "chunked")) {
    framing.kind = BodyFraming::Kind::chunked;
    return framing;
  }
  std::optional<std::uint64_t> length;
  for (const auto& header : headers)
    if (iequals(header.name, "Content-Length")) length = content_length_value(header.value);
  framing.kind = length ? BodyFraming::Kind::length : BodyFraming::Kind::until_close;
  framing.left = length.value_or(0);
  return framing;
}

// The HTTP/1.x minor version of a status line libcurl accepts ("HTTP/1.1 200 ..."), or none.
std::optional<int> status_line_version(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ')
    return std::nullopt;
  for (std::size_t i = 9; i < 12; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  if (line.size() > 12 && line[12] >= '0' && line[12] <= '9') return std::nullopt;
  return line[7] - '0';
}

enum class Decoded { more, end, bad };

// Moves the body bytes at hand from `in` to `out` as `framing` delimits them. A chunked
// body's trailer lines go to `trailers`, as libcurl hands them to its header callback.
Decoded decode(BodyFraming& framing, boost::beast::flat_buffer& in, std::string& out,
               RobotExchange* trailers) {
  using Kind = BodyFraming::Kind;
  using Step = BodyFraming::ChunkStep;
  switch (framing.kind) {
    case Kind::none:
      return Decoded::end;
    case Kind::until_close: {
      out += unread(in);
      in.consume(in.size());
      return Decoded::more;
    }
    case Kind::length: {
      auto data = unread(in);
      auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(framing.left, data.size()));
      out.append(data.substr(0, taken));
      in.consume(taken);
      framing.left -= taken;
      return framing.left == 0 ? Decoded::end : Decoded::more;
    }
    case Kind::chunked:
      break;
  }
  for (;;) {
    auto data = unread(in);
    switch (framing.step) {
      case Step::size_line: {
        auto line_end = data.find('\n');
        if (line_end == std::string_view::npos)
          return data.size() > MAX_CHUNK_LINE ? Decoded::bad : Decoded::more;
        std::uint64_t size = 0;
        auto [end, error] = std::from_chars(data.data(), data.data() + line_end, size, 16);
        // An extension or blanks may follow the size; nothing else may stand before it.
        if (error != std::errc() || size > (std::uint64_t{1} << 62)) return Decoded::bad;
        (void)end;
        in.consume(line_end + 1);
        framing.left = size;
        framing.step = size == 0 ? Step::trailers : Step::data;
        break;
      }
      case Step::data: {
        if (data.empty()) return Decoded::more;
        auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(framing.left, data.size()));
        out.append(data.substr(0, taken));
        in.consume(taken);
        framing.left -= taken;
        if (framing.left == 0) framing.step = Step::data_end;
        break;
      }
      case Step::data_end: {
        if (data.empty() || (data[0] == '\r' && data.size() < 2)) return Decoded::more;
        std::size_t line_end = data[0] == '\r' ? 1 : 0;
        if (data[line_end] != '\n') return Decoded::bad;
        in.consume(line_end + 1);
        framing.step = Step::size_line;
        break;
      }
      case Step::trailers: {
        auto line_end = data.find('\n');
        if (line_end == std::string_view::npos)
          return data.size() > MAX_CHUNK_LINE ? Decoded::bad : Decoded::more;
        auto line = data.substr(0, line_end + 1);
        bool last = line == "\n" || line == "\r\n";
        if (!last && trailers) trailers->take_header_line(line);
        in.consume(line_end + 1);
        if (last) return Decoded::end;
        break;
      }
    }
  }
}

// Whether the robot keeps the connection open after this reply.
bool robot_keeps_alive(int minor_version, const Headers& headers) {
  if (lists_token(headers, "Connection", "close")) return false;
  return minor_version >= 1 || lists_token(headers, "Connection", "keep-alive");
}

RobotFailure abandoned() {
  return {FailureStep::Abandoned, "request abandoned"};
}

using PieceResult = std::expected<std::string, BodyBreak>;

}  // namespace

// A reply body past the whole-body limit, read from the robot as its reader asks for it:
// nothing is read ahead, so a slow reader holds the robot back. Read whole, its connection
// goes back to the pool; dropped or broken off, the connection is closed.
class DirectBodyStream final : public BodyStream {
 public:
  DirectBodyStream(std::weak_ptr<DirectLane> lane, std::string pool_key,
                   std::unique_ptr<RobotConnection> connection, BodyFraming framing,
                   bool keep_alive, bool complete, std::string first_piece,
                   std::string failure_text)
      : lane_(std::move(lane)),
        pool_key_(std::move(pool_key)),
        connection_(std::move(connection)),
        framing_(framing),
        keep_alive_(keep_alive),
        complete_(complete),
        first_piece_(std::move(first_piece)),
        failure_text_(std::move(failure_text)) {}

  asio::awaitable<PieceResult> next() override {
    if (!first_piece_.empty()) co_return std::exchange(first_piece_, std::string());
    if (ended_) co_return std::string();
    if (!connection_) co_return std::unexpected(BodyBreak{failure_text_, false});
    if (complete_) {
      end();
      co_return std::string();
    }
    std::string piece;
    for (;;) {
      auto decoded = decode(framing_, connection_->buffer, piece, nullptr);
      if (decoded == Decoded::bad) co_return fail();
      if (decoded == Decoded::end) {
        end();
        co_return piece;
      }
      if (!piece.empty()) co_return piece;
      auto read = co_await read_more(*connection_);
      if (read == ReadEnd::cancelled) {
        connection_.reset();
        co_return std::unexpected(BodyBreak{"request abandoned", true});
      }
      if (read == ReadEnd::end && framing_.kind == BodyFraming::Kind::until_close) {
        ended_ = true;
        connection_.reset();
        co_return std::string();
      }
      if (read != ReadEnd::data) co_return fail();
    }
  }

 private:
  PieceResult fail() {
    connection_.reset();
    return std::unexpected(BodyBreak{failure_text_, false});
  }
  void end() {
    ended_ = true;
    auto lane = lane_.lock();
    if (lane && keep_alive_) lane->give_back(pool_key_, std::move(connection_));
    connection_.reset();
  }

  std::weak_ptr<DirectLane> lane_;
  std::string pool_key_;
  std::unique_ptr<RobotConnection> connection_;
  BodyFraming framing_;
  bool keep_alive_;
  bool complete_;  // the whole body was at hand when the stream began
  bool ended_ = false;
  std::string first_piece_;
  std::string failure_text_;
};

// One request on one connection, retried once on a fresh connection when a kept-alive one
// turns out closed before any of the reply arrived.
struct DirectLane::Attempt {
  enum class Kind { reply, redirect, failure, abandoned };
  struct Outcome {
    Kind kind;
    CURLcode code = CURLE_OK;
    Response reply{};
  };
  // How reading a head ended: `nothing` and `reset` when not one line of it arrived.
  enum class Head { complete, nothing, reset, failed, cancelled };

  DirectLane& lane;
  RobotExchange& exchange;
  const PlainHttpTarget& target;
  const DirectRequestBytes& bytes;
  std::unique_ptr<RobotConnection> connection = nullptr;
  int minor_version = 1;
  bool ended_in_head = false;  // the robot closed the connection before the head's end
  CURLcode head_failure = CURLE_OK;

  asio::awaitable<Outcome> run() {
    connection = lane.take_idle(target.pool_key);
    bool reused = connection != nullptr;
    for (;;) {
      if (!connection) {
        connection = std::make_unique<RobotConnection>(lane.shard_);
        auto connected = co_await connect();
        if (is_cancelled(co_await asio::this_coro::cancellation_state))
          co_return Outcome{Kind::abandoned};
        if (!connected) co_return Outcome{Kind::failure, CURLE_COULDNT_CONNECT};
      }
      auto write_error = co_await write_request();
      if (write_error == asio::error::operation_aborted ||
          is_cancelled(co_await asio::this_coro::cancellation_state))
        co_return Outcome{Kind::abandoned};
      auto head = write_error ? Head::reset : co_await read_head();
      if (head == Head::cancelled) co_return Outcome{Kind::abandoned};
      bool nothing_arrived = head == Head::nothing || head == Head::reset;
      if (nothing_arrived && reused) {
        connection.reset();
        reused = false;
        continue;
      }
      if (head == Head::nothing) co_return Outcome{Kind::failure, CURLE_GOT_NOTHING};
      if (head == Head::reset)
        co_return Outcome{Kind::failure, write_error ? CURLE_SEND_ERROR : CURLE_RECV_ERROR};
      if (head == Head::failed) co_return Outcome{Kind::failure, head_failure};
      co_return co_await read_body();
    }
  }

  // Writes at once what the socket takes (all of a usual request), and waits only for the
  // rest: a write that completes at once costs no round of the shard's queue.
  asio::awaitable<boost::system::error_code> write_request() {
    std::array<asio::const_buffer, 3> parts = {asio::buffer(bytes.head), asio::buffer(bytes.body),
                                               asio::buffer(bytes.tail)};
    boost::system::error_code error;
    auto written = asio::write(connection->socket, parts, error);
    if (!error) co_return error;
    if (error != asio::error::would_block && error != asio::error::try_again) co_return error;
    for (auto& part : parts) {
      auto taken = std::min(written, part.size());
      part += taken;
      written -= taken;
    }
    auto [wait_error, rest] = co_await asio::async_write(connection->socket, parts, AS_TUPLE);
    (void)rest;
    co_return wait_error;
  }

  asio::awaitable<bool> connect() {
    boost::system::error_code error;
    auto address = asio::ip::make_address(target.address, error);
    if (error) co_return false;
    tcp::endpoint endpoint(address, target.port);
    int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return false;
    connection->socket.assign(endpoint.protocol(), fd, error);
    if (error) {
      ::close(fd);
      co_return false;
    }
    auto [connect_error] = co_await connection->socket.async_connect(endpoint, AS_TUPLE);
    if (connect_error) co_return false;
    // As libcurl does: small requests go out at once.
    connection->socket.set_option(tcp::no_delay(true), error);
    // Written at once where it can be, waiting only where it must.
    connection->socket.non_blocking(true, error);
    co_return true;
  }

  Head failed(CURLcode code) {
    head_failure = code;
    return Head::failed;
  }

  // Reads heads up to the final one (1xx are skipped), each line handed to the exchange and
  // checked as libcurl checks it. A connection that ends after the status line ends the
  // head there, with no body, as libcurl takes it.
  asio::awaitable<Head> read_head() {
    std::size_t line_number = 0;  // in the current head; the status line is the first
    std::size_t lines_taken = 0;
    std::size_t head_size = 0;
    for (;;) {
      auto data = unread(connection->buffer);
      auto line_end = data.find('\n');
      if (line_end == std::string_view::npos) {
        if (line_number == 0 && data.size() >= 5 && !data.starts_with("HTTP/"))
          co_return failed(CURLE_UNSUPPORTED_PROTOCOL);  // not an HTTP reply
        if (head_size + data.size() > MAX_REPLY_HEAD) co_return failed(CURLE_RECV_ERROR);
        auto read = co_await read_more(*connection);
        if (read == ReadEnd::cancelled) co_return Head::cancelled;
        if (read == ReadEnd::data) continue;
        if (lines_taken == 0) co_return read == ReadEnd::end ? Head::nothing : Head::reset;
        if (read == ReadEnd::failed) co_return failed(CURLE_RECV_ERROR);
        exchange.take_header_line("\r\n");
        ended_in_head = true;
        co_return Head::complete;
      }
      auto line = data.substr(0, line_end + 1);
      bool blank = line == "\n" || line == "\r\n";
      ++line_number;
      if (line.find('\0') != std::string_view::npos) co_return failed(CURLE_WEIRD_SERVER_REPLY);
      if (line_number == 1) {
        auto version = status_line_version(line);
        if (!version) co_return failed(CURLE_UNSUPPORTED_PROTOCOL);
        minor_version = *version;
      } else if (!blank && (!is_header_line(line, line_number) ||
                            !length_is_valid(exchange.head_status(), line))) {
        co_return failed(CURLE_WEIRD_SERVER_REPLY);
      }
      exchange.take_header_line(line);
      ++lines_taken;
      head_size += line.size();
      connection->buffer.consume(line.size());
      if (!blank) continue;
      unsigned status = exchange.head_status();
      // libcurl takes a 101 it did not ask for as the final head, with the connection's
      // remaining bytes as its body (and fails it on HEAD); other 1xx heads are skipped.
      if (status == 101 && exchange.request().method == "HEAD")
        co_return failed(CURLE_WEIRD_SERVER_REPLY);
      if (status >= 100 && status < 200 && status != 101) {
        line_number = 0;
        continue;
      }
      co_return Head::complete;
    }
  }

  // Reads the body after the final head: whole up to the limit, past it as a stream.
  asio::awaitable<Outcome> read_body() {
    unsigned status = exchange.head_status();
    const auto& request = exchange.request();
    const auto& headers = exchange.reply().headers;
    auto framing =
        ended_in_head ? BodyFraming{} : framing_of(status, request.method == "HEAD", headers);
    // A transfer coding other than chunks fails the body, as libcurl cannot undo it here.
    bool unknown_coding = has_unknown_transfer_coding(headers);
    bool keep_alive = !ended_in_head && robot_keeps_alive(minor_version, headers) &&
                      !lists_token(request.headers, "Connection", "close") &&
                      framing.kind != BodyFraming::Kind::until_close;
    bool redirect = exchange.head_is_followed_redirect();
    std::string piece;
    for (;;) {
      auto decoded = decode(framing, connection->buffer, piece, &exchange);
      if (decoded == Decoded::bad) co_return Outcome{Kind::failure, CURLE_RECV_ERROR};
      if (!piece.empty() && unknown_coding)
        co_return Outcome{Kind::failure, CURLE_BAD_CONTENT_ENCODING};
      if (!piece.empty() && exchange.accepts_body()) {
        auto& body = exchange.reply().body;
        if (body.size() + piece.size() > whole_body_limit())
          co_return start_stream(framing, keep_alive, decoded == Decoded::end, std::move(piece));
        body += piece;
      }
      piece.clear();
      if (decoded == Decoded::end) break;
      auto read = co_await read_more(*connection);
      if (read == ReadEnd::cancelled) co_return Outcome{Kind::abandoned};
      if (read == ReadEnd::end && framing.kind == BodyFraming::Kind::until_close) break;
      if (read != ReadEnd::data)
        co_return Outcome{Kind::failure,
                          read == ReadEnd::end ? CURLE_PARTIAL_FILE : CURLE_RECV_ERROR};
    }
    if (keep_alive && connection->buffer.size() == 0)
      lane.give_back(target.pool_key, std::move(connection));
    if (redirect) co_return Outcome{Kind::redirect};
    co_return Outcome{Kind::reply, CURLE_OK, exchange.take_reply(status)};
  }

  Outcome start_stream(BodyFraming framing, bool keep_alive, bool complete,
                       std::string first_piece) {
    auto failure_text =
        exchange.failure_of(CURLE_PARTIAL_FILE, exchange.request().url, true).description;
    auto reply = exchange.take_reply(exchange.head_status());
    reply.rest = std::make_shared<DirectBodyStream>(
        lane.weak_from_this(), target.pool_key, std::move(connection), framing, keep_alive,
        complete, std::move(first_piece), std::move(failure_text));
    return Outcome{Kind::reply, CURLE_OK, std::move(reply)};
  }
};

namespace {

// An idle connection must have nothing to read: an end, an error or bytes the robot sent
// unasked (a time-out reply, say) mean it is done, and its bytes are no reply to the next
// request. (libcurl's own check before reuse looks for the end only, and then takes such
// bytes for the reply.)
bool is_quiet(RobotConnection& connection) {
  char byte;
  auto peeked = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

DirectLane::DirectLane(asio::any_io_executor shard) : shard_(std::move(shard)) {}

DirectLane::~DirectLane() = default;

namespace {

// Where the direct client sends the request, or none when it leaves it to libcurl.
std::optional<PlainHttpTarget> direct_target_of(const RobotRequest& request) {
  if (proxy_may_apply_to_http() || !is_direct_request(request)) return std::nullopt;
  return plain_http_target(request.url);
}

}  // namespace

bool DirectLane::takes(const RobotRequest& request) {
  return direct_target_of(request).has_value();
}

asio::awaitable<std::optional<RobotResult>> DirectLane::send(RobotExchange& exchange) {
  for (;;) {
    auto target = direct_target_of(exchange.request());
    if (!target) co_return std::nullopt;
    auto bytes = direct_request_bytes(exchange.request(), *target);
    Attempt attempt{.lane = *this, .exchange = exchange, .target = *target, .bytes = bytes};
    auto outcome = co_await attempt.run();
    switch (outcome.kind) {
      case Attempt::Kind::reply:
        co_return RobotResult(std::move(outcome.reply));
      case Attempt::Kind::abandoned:
        co_return std::unexpected(abandoned());
      case Attempt::Kind::failure:
        co_return std::unexpected(exchange.failure_of(outcome.code, exchange.request().url, true));
      case Attempt::Kind::redirect:
        break;
    }
    unsigned status = exchange.head_status();
    auto next_url = exchange.redirect_url();
    CURLcode code = CURLE_OK;
    if (exchange.follow_redirect(status, next_url ? next_url->c_str() : nullptr, code)) continue;
    if (code != CURLE_OK)
      co_return std::unexpected(exchange.failure_of(code, exchange.request().url, true));
    co_return RobotResult(exchange.take_reply(status));
  }
}

std::unique_ptr<RobotConnection> DirectLane::take_idle(const std::string& pool_key) {
  auto found = idle_.find(pool_key);
  if (found == idle_.end()) return nullptr;
  auto& pool = found->second;
  auto now = std::chrono::steady_clock::now();
  while (!pool.empty()) {
    auto connection = std::move(pool.back());
    pool.pop_back();
    if (now - connection->idle_since < MAX_IDLE_AGE && is_quiet(*connection)) return connection;
  }
  return nullptr;
}

void DirectLane::give_back(const std::string& pool_key,
                           std::unique_ptr<RobotConnection> connection) {
  if (!connection || connection->buffer.size() != 0) return;
  auto& pool = idle_[pool_key];
  if (pool.size() >= POOLED_CONNECTIONS_PER_ADDRESS) return;
  connection->idle_since = std::chrono::steady_clock::now();
  pool.push_back(std::move(connection));
}

}  // namespace velkor::http
