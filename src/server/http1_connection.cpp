#include "server/http1_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "asio/as_tuple.hpp"
#include "http/body_pipe.hpp"
#include "http/robot_client.hpp"
#include "server/connection_deadline.hpp"
#include "server/cors.hpp"
#include "server/framing_checks.hpp"
#include "server/reply_bytes.hpp"
#include "server/time_limits.hpp"
#include "server/websocket_routes.hpp"
#include "text/text.hpp"

namespace velkor::server {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace bhttp = beast::http;

namespace {

// How a connection goes on after a request. Every end but a hand-over is carried out in
// close_connection.
enum class Ending {
  next_request,  // kept alive: the next request follows
  close,         // our side is shut after the last reply, or the client is gone
  reset,         // a streamed reply broke off
  refused,       // a refusal went out
  handed_over,   // the status socket or the relay owns the connection now
};

// A string body that grows with the bytes that arrive. Beast's own string body reserves
// whatever Content-Length announces before a byte of the body is there, so one request
// declaring an absurd length would make the process allocate it (or fail to) up front.
struct GrowingStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& error) {
      constexpr std::uint64_t FIRST_RESERVE = 64 * 1024;
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, FIRST_RESERVE)));
      error = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      auto extra = asio::buffer_size(buffers);
      if (extra > body_.max_size() - body_.size()) {
        error = bhttp::error::buffer_overflow;
        return 0;
      }
      auto old_size = body_.size();
      body_.resize(old_size + extra);  // std::string grows its capacity geometrically
      asio::buffer_copy(asio::buffer(body_.data() + old_size, extra), buffers);
      error = {};
      return extra;
    }

    void finish(boost::system::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<GrowingStringBody>;

// The request as the WebSocket routes take it, with the body moved over.
UpgradeRequest to_upgrade_request(bhttp::request<GrowingStringBody> parsed) {
  UpgradeRequest request(std::move(parsed.base()));
  request.body() = std::move(parsed.body());
  return request;
}
constexpr std::size_t READ_SIZE = 65536;
// How long a refused client's further bytes are read and dropped before the connection ends.
constexpr auto REFUSAL_LINGER = std::chrono::seconds(2);

http::Headers copy_headers(const bhttp::request_header<>& request) {
  http::Headers headers;
  headers.reserve(static_cast<std::size_t>(std::distance(request.begin(), request.end())));
  for (const auto& field : request)
    headers.push_back(http::Header{std::string(field.name_string()), std::string(field.value())});
  return headers;
}

// A Host value as RFC 3986 writes an authority without user info: a registered name or an
// IPv4 address, or an IPv6 address in brackets, then an optional port.
bool is_valid_host(std::string_view host) {
  auto port_at = host.starts_with('[') ? host.find("]:") : host.rfind(':');
  if (port_at != std::string_view::npos) {
    auto port = host.substr(port_at + (host.starts_with('[') ? 2 : 1));
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    host = host.substr(0, port_at + (host.starts_with('[') ? 1 : 0));
  }
  if (host.starts_with('['))
    return host.size() > 2 && host.ends_with(']') &&
           host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
               std::string_view::npos;
  constexpr std::string_view NAME_CHARS =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%!$&'()*+,;=";
  return host.find_first_not_of(NAME_CHARS) == std::string_view::npos &&
         host.find(',') == std::string_view::npos;
}

// An HTTP/1.1 request carries exactly one valid Host; the robot and the status socket must
// never be left to guess which of two hosts was meant.
bool has_acceptable_host(const bhttp::request_header<>& request) {
  auto hosts = request.count(bhttp::field::host);
  if (request.version() < 11) return hosts <= 1;
  return hosts == 1 && is_valid_host(request[bhttp::field::host]);
}

// A request body framed one way only: one Content-Length that is a plain decimal number, or
// exactly one Transfer-Encoding that names chunked alone with no Content-Length beside it.
// Anything else could be read one way here and another way by the robot, which gets the
// framing headers as they came.
bool has_single_framing(const bhttp::request_header<>& request) {
  auto lengths = request.count(bhttp::field::content_length);
  auto codings = request.count(bhttp::field::transfer_encoding);
  if (lengths > 1 || (lengths == 1 && codings > 0) || codings > 1) return false;
  if (lengths == 1) {
    auto length = text::trim(request[bhttp::field::content_length]);
    return !length.empty() && length.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return codings == 0 ||
         http::iequals(text::trim(request[bhttp::field::transfer_encoding]), "chunked");
}

bool expects_continue(const bhttp::request_header<>& request) {
  auto expect = request.find(bhttp::field::expect);
  return expect != request.end() && http::iequals(expect->value(), "100-continue");
}

// The status line and the route's headers in their order, as both kinds of reply begin.
template <class Head>
void fill_head(Head& head, const http::Response& reply, unsigned version) {
  head.version(version);
  head.result(reply.status);
  if (reply.reason && !reply.reason->empty()) head.reason(*reply.reason);
  for (const auto& header : reply.headers) head.insert(header.name, header.value);
}

// Sends `first` then `second` as they are: straight from here while the socket takes them,
// which is the whole reply almost always, and by an asynchronous write for what remains.
asio::awaitable<boost::system::error_code> send_bytes(beast::tcp_stream& stream,
                                                      std::string_view first,
                                                      std::string_view second = {}) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                             iovec{const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = second.empty() ? 1 : 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(stream.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    co_return boost::system::error_code(errno, boost::system::system_category());
  // A short send means the socket's buffer is full: the rest waits for room.
  auto done = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
  auto from_first = std::min(done, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(std::min(done - from_first, second.size()));
  if (first.empty() && second.empty()) co_return boost::system::error_code();
  std::array<asio::const_buffer, 2> rest{asio::buffer(first), asio::buffer(second)};
  auto [error, written] = co_await asio::async_write(stream, rest, AS_TUPLE);
  (void)written;
  co_return error;
}

// A reply's bytes are built in `out`, the connection's own buffer: it keeps its capacity
// from one reply to the next unless a reply made it larger than this.
constexpr std::size_t KEPT_REPLY_CAPACITY = 2 * BODY_COPY_LIMIT;

// Writes a finished reply, or only its head.
asio::awaitable<boost::system::error_code> write_reply(beast::tcp_stream& stream, std::string& out,
                                                       const http::Response& reply,
                                                       unsigned version, bool head_only) {
  out.clear();
  auto rest = append_reply_bytes(out, reply, version, head_only);
  auto error = co_await send_bytes(stream, out, rest);
  if (out.capacity() > KEPT_REPLY_CAPACITY) std::string().swap(out);
  co_return error;
}

// A body past the whole-body limit goes out as it arrives: chunked to an HTTP/1.1 client,
// ended by closing the connection to an HTTP/1.0 one. False when the body broke off or the
// client stopped taking it: the connection must then end without a clean end of body.
asio::awaitable<bool> write_streamed_reply(beast::tcp_stream& stream, http::Response reply,
                                           unsigned version, bool keep_alive) {
  bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> head;
  fill_head(head, reply, version);
  if (chunked) head.chunked(true);
  head.keep_alive(keep_alive && chunked);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  auto [head_error, head_size] = co_await bhttp::async_write_header(stream, serializer, AS_TUPLE);
  (void)head_size;
  if (head_error) co_return false;

  auto rest = std::move(reply.rest);
  std::string piece = std::move(reply.body);
  for (;;) {
    if (!piece.empty()) {
      char size_line[24];
      auto size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size_line, chunked ? static_cast<std::size_t>(size_length) : 0),
          asio::buffer(piece), asio::buffer("\r\n", chunked ? 2 : 0)};
      auto [write_error, written] = co_await asio::async_write(stream, chunk, AS_TUPLE);
      (void)written;
      if (write_error) co_return false;
    }
    auto next = co_await rest->next();
    if (!next) co_return false;
    if (next->empty()) break;
    piece = std::move(*next);
  }
  if (!chunked) co_return true;
  auto [end_error, end_size] =
      co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), AS_TUPLE);
  (void)end_size;
  co_return !end_error;
}

// The check a request body's framing needs: the chunk syntax, or none for a body whose
// length is known (the parser alone counts it).
struct BodyCheck {
  bool chunked = false;
  ChunkedBodyCheck chunks;
  CheckState feed(std::string_view bytes, std::size_t& used) {
    if (chunked) return chunks.feed(bytes, used);
    used = 0;
    return CheckState::done;
  }
};

// A check and how far it has got, kept across the reads of one message.
template <class Check>
struct CheckedBytes {
  Check check;
  std::size_t checked = 0;  // bytes at the front of the buffer that the check has seen
  bool done = false;
};

std::string_view unparsed_bytes(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads from the stream and hands the bytes to the parser until `finished(parser)`; every
// byte passes the check before the parser sees it. False when the check or the parser
// refuses the bytes or the stream ends first: the connection then closes without a reply,
// as it does for every request that cannot be parsed.
template <class Check, class Finished>
asio::awaitable<bool> read_checked(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Parser& parser, CheckedBytes<Check>& state, Finished finished,
                                   ConnectionDeadline* deadline = nullptr) {
  // In a chunked body, Beast's parser, once it has asked for more, must be handed at least
  // this many bytes: given fewer after the last chunk (the "0\r\n" and a byte of what
  // follows), it fails an assertion. Whatever a chunked body still lacks when the parser asks
  // is at least that long ("0\r\n\r\n"), so waiting for them delays nothing. In a head the
  // parser drops the lines it has parsed, so there the rest may be one byte.
  constexpr std::size_t LEAST_BYTES_AFTER_NEED_MORE = 5;
  bool wants_more = false;
  for (;;) {
    if (!state.done && state.checked < buffer.size()) {
      std::size_t used = 0;
      auto verdict = state.check.feed(unparsed_bytes(buffer).substr(state.checked), used);
      if (verdict == CheckState::malformed) co_return false;
      state.checked += used;
      state.done = verdict == CheckState::done;
    }
    if (buffer.size() > (wants_more ? LEAST_BYTES_AFTER_NEED_MORE - 1 : 0)) {
      boost::system::error_code parse_error;
      auto used = parser.put(buffer.data(), parse_error);
      buffer.consume(used);
      state.checked -= std::min(state.checked, used);
      if (finished(parser)) co_return true;
      if (parse_error && parse_error != bhttp::error::need_more) co_return false;
      wants_more =
          parse_error == bhttp::error::need_more && parser.is_header_done() && parser.chunked();
      if (!parse_error && used > 0) continue;  // more already in hand
    }
    if (finished(parser)) co_return true;
    if (deadline) deadline->cover_wait();
    auto [read_error, size] = co_await stream.async_read_some(buffer.prepare(READ_SIZE), AS_TUPLE);
    if (read_error) co_return false;
    buffer.commit(size);
  }
}

enum class HeadRead { complete, failed, too_large, request_line_too_long };

// The line check of a head, with the head measured from its first byte. Beast's parser drops
// each line it has parsed from a head that is still arriving and applies its size limit to
// the rest only, so the whole head is counted here, before the parser sees its bytes.
class SizedHeadCheck {
 public:
  // `verdict` learns why the head was refused when it is too large.
  explicit SizedHeadCheck(HeadRead& verdict) : verdict_(&verdict) {}

  CheckState feed(std::string_view bytes, std::size_t& used) {
    auto state = lines_.feed(bytes, used);
    if (state == CheckState::malformed) return state;
    if (!request_line_ended_) {
      auto line_feed = bytes.substr(0, used).find('\n');
      request_line_ended_ = line_feed != std::string_view::npos;
      request_line_size_ = size_ + (request_line_ended_ ? line_feed + 1 : used);
    }
    size_ += used;
    if (size_ <= MAX_REQUEST_HEAD_SIZE) return state;
    *verdict_ = request_line_size_ > MAX_REQUEST_HEAD_SIZE ? HeadRead::request_line_too_long
                                                           : HeadRead::too_large;
    return CheckState::malformed;
  }

 private:
  HeadLineCheck lines_;
  std::size_t size_ = 0;
  std::size_t request_line_size_ = 0;
  bool request_line_ended_ = false;
  HeadRead* verdict_;
};

// The head alone: the body's bytes stay in `buffer` for read_body. A head that is too large
// is left in `parser` and `buffer` as far as it was read.
asio::awaitable<HeadRead> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    Parser& parser, ConnectionDeadline& deadline) {
  parser.eager(false);
  // Beyond the reach of any head that SizedHeadCheck lets through: the limit is ours.
  parser.header_limit(static_cast<std::uint32_t>(2 * MAX_REQUEST_HEAD_SIZE + READ_SIZE));
  auto verdict = HeadRead::failed;
  CheckedBytes<SizedHeadCheck> state{.check = SizedHeadCheck(verdict)};
  bool complete = co_await read_checked(
      stream, buffer, parser, state, [](const Parser& p) { return p.is_header_done(); }, &deadline);
  co_return complete ? HeadRead::complete : verdict;
}

// Reads the body on until it has ended or holds more than `size` bytes.
asio::awaitable<bool> read_body_past(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     Parser& parser, CheckedBytes<BodyCheck>& state,
                                     std::size_t size) {
  parser.eager(true);
  co_return co_await read_checked(stream, buffer, parser, state, [size](const Parser& p) {
    return p.is_done() || p.get().body().size() > size;
  });
}

asio::awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                Parser& parser) {
  CheckedBytes<BodyCheck> state{.check = BodyCheck{.chunked = parser.chunked(), .chunks = {}}};
  co_return co_await read_body_past(stream, buffer, parser, state,
                                    std::numeric_limits<std::size_t>::max());
}

// Sends a refusal; the connection then ends as a refused one.
asio::awaitable<Ending> send_refusal(beast::tcp_stream& stream, std::string& out,
                                     http::Response refusal, unsigned version) {
  make_closing_refusal(refusal, version);
  auto write_error = co_await write_reply(stream, out, refusal, version, false);
  co_return write_error ? Ending::close : Ending::refused;
}

// 400 and the end of the connection: after a request whose host or framing is ambiguous,
// nothing that follows on it can be trusted; and a target that is not in origin form was
// not meant for a server that puts it after the robot's address.
asio::awaitable<Ending> refuse(beast::tcp_stream& stream, std::string& out, unsigned version) {
  // A named reply: GCC 12 frees a braced temporary passed to a coroutine twice.
  http::Response refusal{.status = 400, .headers = {}, .body = {}};
  co_return co_await send_refusal(stream, out, std::move(refusal), version);
}

// The header lines of a head as far as it was read, for the CORS headers of its refusal:
// those the parser has taken, then the whole lines still in `rest`, which begins with the
// request line unless the parser has taken that.
http::Headers partial_head_headers(const bhttp::request_header<>& parsed, std::string_view rest) {
  auto headers = copy_headers(parsed);
  bool at_line_start = !parsed.target().empty();
  for (auto line_end = rest.find("\r\n"); line_end != std::string_view::npos;
       line_end = rest.find("\r\n")) {
    auto line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    if (!at_line_start) {
      at_line_start = true;  // the request line
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(http::Header{std::string(line.substr(0, colon)),
                                   std::string(text::trim(line.substr(colon + 1)))});
  }
  return headers;
}

// A head over MAX_REQUEST_HEAD_SIZE: 414 when its request line alone is that long, else 431,
// with the CORS headers so that a browser page may read why (a page cannot shrink the
// cookies its browser sends, but it can tell the user). Then the end of the connection.
asio::awaitable<Ending> refuse_large_head(beast::tcp_stream& stream, std::string& out,
                                          HeadRead verdict, const http::Headers& headers) {
  unsigned status = verdict == HeadRead::request_line_too_long ? 414 : 431;
  http::Response reply{.status = status, .headers = {}, .body = {}};
  add_cors_headers(reply, headers);
  http::finish_reply(reply, false);
  co_return co_await send_refusal(stream, out, std::move(reply), 11);
}

// Waits until the coroutine is cancelled.
asio::awaitable<void> wait_forever();

// Finishes once the client has given up on its request: it reset the connection, or it
// closed it although the request asked to keep it open (a client that said this request is
// its last may close its sending side and still read the reply). Bytes of a next request
// (pipelined) are left unread; they say the client still waits, so then this only waits to
// be cancelled.
asio::awaitable<void> client_gone(beast::tcp_stream& stream, bool end_means_gone) {
  auto& socket = stream.socket();
  for (;;) {
    auto [wait_error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, AS_TUPLE);
    if (wait_error) co_return;  // cancelled (the reply is ready) or the socket failed
    char byte;
    auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 && end_means_gone) co_return;
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (peeked >= 0) break;
  }
  co_await wait_forever();
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(AS_TUPLE);
}

// Between requests: waits for the first byte of the next one, for at most the idle limit,
// then gives the rest of its head the head limit. False when the connection ended or
// stayed idle too long. Bytes already in hand (a pipelined request) start the head at once.
asio::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         ConnectionDeadline& deadline) {
  auto limits = http_time_limits();
  if (buffer.size() == 0) {
    deadline.expires_after(limits.idle_connection);
    deadline.cover_wait();
    auto [read_error, size] = co_await stream.async_read_some(buffer.prepare(READ_SIZE), AS_TUPLE);
    if (read_error) co_return false;
    buffer.commit(size);
  }
  deadline.expires_after(limits.request_head);
  co_return true;
}

// Passes the rest of a request body past the whole-body limit to the robot transfer as it
// arrives, then watches for the client giving up. Ends (the client is gone) when the body
// breaks off; once the transfer takes no more, only waits for the route's reply.
asio::awaitable<void> stream_body_then_watch(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             Parser& parser, CheckedBytes<BodyCheck>& state,
                                             std::shared_ptr<http::BodyPipe> upload,
                                             bool end_means_gone) {
  constexpr std::size_t PIECE_SIZE = 256 * 1024;
  for (;;) {
    auto piece = std::exchange(parser.get().body(), std::string());
    bool ended = parser.is_done();
    if (!piece.empty() && !co_await upload->write(std::move(piece))) {
      co_await wait_forever();
      co_return;
    }
    if (ended) break;
    if (!co_await read_body_past(stream, buffer, parser, state, PIECE_SIZE - 1)) {
      upload->fail();
      co_return;
    }
  }
  upload->finish();
  co_await client_gone(stream, end_means_gone);
}

// Reads one request, routes it and writes its reply; says how the connection goes on.
// `out` is the connection's buffer for the bytes of its replies.
asio::awaitable<Ending> serve_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      std::string& out, ConnectionDeadline& deadline,
                                      RouteContext& context) {
  Parser parser;
  parser.body_limit(boost::none);  // no size limit on bodies
  auto head_read = co_await read_head(stream, buffer, parser, deadline);
  if (head_read == HeadRead::failed) co_return Ending::close;
  if (head_read != HeadRead::complete)
    co_return co_await refuse_large_head(
        stream, out, head_read, partial_head_headers(parser.get(), unparsed_bytes(buffer)));
  // From here on no time limit: a body, the robot's answer, our reply, or an upgraded socket.
  stream.expires_never();
  deadline.expires_never();

  auto& head = parser.get();
  std::string method(head.method_string());
  auto origin_form = origin_form_target(method, head.target());
  if (!origin_form || !has_acceptable_host(head) || !has_single_framing(head))
    co_return co_await refuse(stream, out, head.version());
  std::string target = std::move(*origin_form);
  std::string path(net::path_of_target(target));
  auto headers = copy_headers(head);
  auto route = pick_route(method, path, headers);

  if (route == RouteKind::Status || route == RouteKind::Relay) {
    if (!parser.is_done() && !co_await read_body(stream, buffer, parser)) co_return Ending::close;
    auto request = to_upgrade_request(parser.release());
    if (route == RouteKind::Status) {
      co_await handle_status_request(std::move(request), std::move(stream), context);
      co_return Ending::handed_over;
    }
    auto refusal = co_await handle_relay_request(
        request, stream, buffer, path, net::parse_query_map(net::query_of_target(target)), context);
    if (!refusal) co_return Ending::handed_over;  // upgraded: the relay owned the connection
    http::finish_reply(*refusal, false);
    auto write_error = co_await write_reply(stream, out, *refusal, request.version(), false);
    co_return write_error || !request.keep_alive() ? Ending::close : Ending::next_request;
  }

  // The client waits for our go-ahead before sending the body.
  if (!parser.is_done() && expects_continue(head)) {
    http::Response go_ahead{.status = 100, .headers = {}, .body = {}};
    if (co_await write_reply(stream, out, go_ahead, head.version(), false)) co_return Ending::close;
  }
  // A body that breaks off or cannot be parsed: no route takes the request. One past the
  // whole-body limit goes on to the robot while it arrives.
  CheckedBytes<BodyCheck> body_state{.check = BodyCheck{.chunked = parser.chunked(), .chunks = {}}};
  if (!parser.is_done() &&
      !co_await read_body_past(stream, buffer, parser, body_state, http::whole_body_limit()))
    co_return Ending::close;
  std::shared_ptr<http::BodyPipe> upload;
  if (!parser.is_done())
    upload = std::make_shared<http::BodyPipe>(
        std::min<std::size_t>(http::whole_body_limit(), 1024 * 1024));

  unsigned version = parser.get().version();
  // An HTTP/1.0 peer that sends Transfer-Encoding may frame its body another way than we
  // read it: nothing more is read from that connection.
  bool keep_alive = parser.get().keep_alive() &&
                    (version >= 11 || parser.get().count(bhttp::field::transfer_encoding) == 0);
  bool is_head = method == "HEAD";
  http::Request request{.method = std::move(method),
                        .target = std::move(target),
                        .headers = std::move(headers),
                        .body = upload ? std::string() : std::move(parser.get().body()),
                        .body_stream = upload};
  // The robot sets no time limit, so a client that gives up is the only end of a request
  // the robot never answers: then the request is dropped with everything it holds.
  using namespace asio::experimental::awaitable_operators;
  auto watch = upload
                   ? stream_body_then_watch(stream, buffer, parser, body_state, upload, keep_alive)
                   : client_gone(stream, keep_alive);
  auto outcome = co_await (route_plain_request(std::move(request), context) || std::move(watch));
  if (outcome.index() != 0) co_return Ending::close;
  // A reply that came before the whole body did leaves the rest of it unread.
  if (upload && !parser.is_done()) keep_alive = false;
  auto& routed = std::get<0>(outcome);
  if (routed.rest && !is_head) {
    // A break is ended with a reset: even a client reading to the end of the connection
    // must not take the part it got for the whole body.
    if (!co_await write_streamed_reply(stream, std::move(routed), version, keep_alive))
      co_return Ending::reset;
    co_return keep_alive&& version >= 11 ? Ending::next_request : Ending::close;
  }
  http::finish_reply(routed, is_head);
  keep_alive = keep_alive && reply_keeps_alive(routed.headers, version);
  // For HEAD only the head: the robot's Content-Length or Transfer-Encoding describes a
  // body that a reply to HEAD never has.
  auto write_error = co_await write_reply(stream, out, routed, version, is_head);
  co_return write_error || !keep_alive ? Ending::close : Ending::next_request;
}

// The one way a connection ends. A refused one stays open for a while after our side is
// shut, reading and dropping what the client still sends: closing with its bytes unread
// would reset the connection, and a reset can destroy the refusal before the client has
// read it.
asio::awaitable<void> close_connection(beast::tcp_stream& stream, Ending ending) {
  if (ending == Ending::handed_over || ending == Ending::next_request) co_return;
  boost::system::error_code ignored;
  auto& socket = stream.socket();
  if (ending == Ending::reset) {
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    co_return;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (ending == Ending::refused) {
    stream.expires_after(REFUSAL_LINGER);
    std::array<char, 4096> dropped;
    for (;;) {
      auto [read_error, size] = co_await stream.async_read_some(asio::buffer(dropped), AS_TUPLE);
      (void)size;
      if (read_error) break;  // the client's end, or the time is up
    }
  }
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer,
                                  RouteContext context) {
  std::string out;
  ConnectionDeadline deadline(stream.socket());
  // The first head's deadline runs from the connection (set on the stream by
  // serve_connection); the limits of later requests are the connection's own.
  auto ending = co_await serve_request(stream, buffer, out, deadline, context);
  while (ending == Ending::next_request) {
    ending = co_await await_next_request(stream, buffer, deadline)
                 ? co_await serve_request(stream, buffer, out, deadline, context)
                 : Ending::close;
  }
  co_await close_connection(stream, ending);
}

}  // namespace velkor::server
