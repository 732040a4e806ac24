#include "server/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "asio/as_tuple.hpp"
#include "http/body_pipe.hpp"
#include "http/robot_client.hpp"
#include "server/time_limits.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor::server {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

void append_lower_case(std::string& out, std::string_view text) {
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Headers that HTTP/2 cannot carry: they describe an HTTP/1.1 connection.
bool is_connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

// One request on the connection, from its first header to the end of its reply.
struct H2Stream {
  http::Request request;
  bool request_complete = false;
  // Set once the body went past the whole-body limit: its rest goes to the robot here.
  std::shared_ptr<http::BodyPipe> upload;
  http::Response reply;
  std::size_t body_sent = 0;  // of reply.body, the piece in hand
  bool body_ended = false;    // no piece follows reply.body
  // Woken when reply.body has gone out, while a streamed body's next piece is awaited.
  std::shared_ptr<asio::steady_timer> drained;
};

// An HTTP/2 connection with prior knowledge: nghttp2 parses and frames, this class moves
// bytes and runs each request through the routes as a task on the connection's strand.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(beast::tcp_stream stream, RouteContext context)
      : stream_(std::move(stream)), context_(std::move(context)) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer buffer) {
    // Everything of this connection runs on the strand of its task.
    executor_ = co_await asio::this_coro::executor;
    // HTTP/2 has its own idle limit below; the deadline of the preface is over.
    stream_.expires_never();
    idle_timer_.emplace(executor_);
    if (!start_session()) co_return;
    watch_idle();
    if (!feed(buffer.data())) co_return;
    buffer.consume(buffer.size());
    kick_writer();
    std::array<char, 16384> chunk;
    while (!closed_ &&
           (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      auto [ec, size] = co_await stream_.async_read_some(asio::buffer(chunk), AS_TUPLE);
      if (ec) break;
      if (!feed(asio::const_buffer(chunk.data(), size))) break;
      kick_writer();
    }
    close();
  }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_close);
    // Window updates follow what was taken: at once for bodies held whole, and as the robot
    // reads them for bodies streamed on, so that the client waits while the robot does.
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(options, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  bool feed(asio::const_buffer bytes) {
    auto rv =
        nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
  }

  void close() {
    closed_ = true;
    if (idle_timer_) idle_timer_->cancel();
    // Nobody is left to read the replies still awaited.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [stream_id, signal] : waiting) signal->emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // With no open stream, the connection gets GOAWAY once the idle limit has passed; a new
  // stream stops the wait. The generation tells a stale expiry from the current one.
  void watch_idle() {
    ++idle_generation_;
    if (closed_ || !streams_.empty()) {
      idle_timer_->cancel();
      return;
    }
    idle_timer_->expires_after(http_time_limits().idle_connection);
    idle_timer_->async_wait([weak = weak_from_this(),
                             generation = idle_generation_](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->idle_generation_) return;
      if (self->closed_ || !self->streams_.empty()) return;
      // GOAWAY with no error; nghttp2 then wants nothing more and the writer closes.
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
      self->kick_writer();
    });
  }

  // One writer at a time drains whatever nghttp2 has to send.
  void kick_writer() {
    if (writing_ || closed_) return;
    writing_ = true;
    asio::co_spawn(executor_, write_pending(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_pending(std::shared_ptr<H2Connection> self) {
    std::string out;
    for (;;) {
      out.clear();
      const uint8_t* data = nullptr;
      ssize_t size;
      while ((size = nghttp2_session_mem_send(self->session_, &data)) > 0)
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      if (size < 0 || out.empty() || self->closed_) break;
      auto [ec, written] = co_await asio::async_write(self->stream_, asio::buffer(out), AS_TUPLE);
      (void)written;
      if (ec) {
        self->close();
        break;
      }
    }
    self->writing_ = false;
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_))
      self->close();
  }

  static H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // No exception may cross nghttp2: a stream that cannot be held is reset alone.
    try {
      auto& self = self_of(user_data);
      self.streams_[frame->hd.stream_id] = std::make_unique<H2Stream>();
      self.watch_idle();
      return 0;
    } catch (const std::bad_alloc&) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                       void* user_data) {
    // Trailers of a request are not part of what is forwarded.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream = self_of(user_data).find(frame->hd.stream_id);
    if (!stream) return 0;
    try {
      take_header(stream->request, std::string_view(reinterpret_cast<const char*>(name), name_size),
                  std::string(reinterpret_cast<const char*>(value), value_size));
      return 0;
    } catch (const std::bad_alloc&) {
      // No exception may cross nghttp2: the stream is reset alone.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  static void take_header(http::Request& request, std::string_view key, std::string text) {
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      request.target = std::move(text);
    } else if (!key.starts_with(':')) {
      request.headers.push_back(http::Header{std::string(key), std::move(text)});
    }
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t size,
                     void* user_data) {
    auto& self = self_of(user_data);
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto* stream = self.find(stream_id);
    // No exception may cross nghttp2: a body that cannot be held resets its stream alone.
    try {
      if (stream && stream->upload && stream->upload->push(bytes)) return 0;  // credited later
      nghttp2_session_consume(self.session_, stream_id, size);
      if (!stream || stream->upload) return 0;
      stream->request.body.append(bytes);
      if (stream->request.body.size() > http::whole_body_limit())
        self.start_streamed_request(stream_id);
    } catch (const std::bad_alloc&) {
      if (stream) stream->request.body = std::string();
      nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, stream_id,
                                NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    bool ends_request = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    auto* stream = self.find(frame->hd.stream_id);
    if (ends_request && stream && !stream->request_complete) {
      stream->request_complete = true;
      if (stream->upload)
        stream->upload->finish();
      else
        self.start_request(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    if (auto* stream = self.find(stream_id); stream && stream->upload && !stream->request_complete)
      stream->upload->fail();  // reset mid-body: the robot must not take it for whole
    self.streams_.erase(stream_id);
    // A stream closed before its reply (the client reset it): drop its request.
    self.cancel_waiting(stream_id);
    if (self.streams_.empty()) self.watch_idle();
    return 0;
  }

  void cancel_waiting(int32_t stream_id) {
    auto found = waiting_.find(stream_id);
    if (found == waiting_.end()) return;
    auto signal = std::move(found->second);
    waiting_.erase(found);
    signal->emit(asio::cancellation_type::terminal);
  }

  H2Stream* find(int32_t stream_id) {
    auto found = streams_.find(stream_id);
    return found == streams_.end() ? nullptr : found->second.get();
  }

  // The body outgrew the whole-body limit: the request starts now, and the rest of its
  // body follows through a pipe as it arrives.
  void start_streamed_request(int32_t stream_id) {
    auto* stream = find(stream_id);
    auto upload = std::make_shared<http::BodyPipe>(
        std::min<std::size_t>(http::whole_body_limit(), 1024 * 1024));
    upload->set_on_taken(
        [weak = weak_from_this(), executor = executor_, stream_id](std::size_t taken) {
          asio::post(executor, [weak, stream_id, taken] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            nghttp2_session_consume_connection(self->session_, taken);
            if (self->find(stream_id))
              nghttp2_session_consume_stream(self->session_, stream_id, taken);
            self->kick_writer();
          });
        });
    upload->push(std::exchange(stream->request.body, std::string()));
    stream->upload = upload;
    stream->request.body_stream = std::move(upload);
    start_request(stream_id);
  }

  void start_request(int32_t stream_id) {
    auto self = shared_from_this();
    // The signal outlives the task: the completion below holds it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    waiting_[stream_id] = signal;
    auto done = [self, stream_id, signal](std::exception_ptr failure) {
      auto found = self->waiting_.find(stream_id);
      if (found != self->waiting_.end() && found->second == signal) self->waiting_.erase(found);
      if (!failure) return;
      // A fatal stop ends the whole connection, as it would its task.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& stop) {
        sync::report_fatal_stop(stop);
      }
      self->close();
    };
    asio::co_spawn(executor_, answer(self, stream_id),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  }

  static asio::awaitable<void> answer(std::shared_ptr<H2Connection> self, int32_t stream_id) {
    // A dropped request ends quietly, whenever the cancellation comes.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto* stream = self->find(stream_id);
    if (!stream) co_return;
    bool is_head = stream->request.method == "HEAD";
    http::Response reply;
    if (auto origin_form = origin_form_target(stream->request.method, stream->request.target)) {
      stream->request.target = std::move(*origin_form);
      reply = co_await route_plain_request(std::move(stream->request), self->context_);
    } else {
      // A :path that is not in origin form never reaches the routes: after the robot's
      // address it could name another host. Refused as HTTP/1.1 refuses it.
      reply = http::Response{.status = 400, .headers = {}, .body = {}};
    }
    stream = self->find(stream_id);  // the client may have reset it meanwhile
    if (!stream || self->closed_) co_return;
    http::finish_reply(reply, is_head);
    auto rest = std::move(reply.rest);
    stream->body_ended = !rest;
    stream->reply = std::move(reply);
    self->submit_reply(stream_id, *stream, rest != nullptr);
    self->kick_writer();
    if (rest) co_await self->stream_body(stream_id, std::move(rest));
  }

  // Hands a streamed body to nghttp2 one piece at a time, the next asked for only once the
  // last has gone out, so the robot waits while the client does not read. A body that
  // breaks off resets the stream.
  asio::awaitable<void> stream_body(int32_t stream_id, std::shared_ptr<http::BodyStream> rest) {
    auto self = shared_from_this();
    auto drained = std::make_shared<asio::steady_timer>(executor_);
    for (;;) {
      auto* stream = find(stream_id);
      if (!stream || closed_) co_return;
      if (stream->body_sent < stream->reply.body.size()) {
        drained->expires_at(asio::steady_timer::time_point::max());
        stream->drained = drained;
        co_await drained->async_wait(AS_TUPLE);
        continue;
      }
      auto piece = co_await rest->next();
      stream = find(stream_id);
      if (!stream || closed_) co_return;
      if (!piece) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
        kick_writer();
        co_return;
      }
      if (piece->empty()) {
        stream->body_ended = true;
      } else {
        stream->reply.body = std::move(*piece);
        stream->body_sent = 0;
      }
      bool ended = stream->body_ended;
      nghttp2_session_resume_data(session_, stream_id);
      kick_writer();  // may send the end and close the stream: `stream` is gone then
      if (ended) co_return;
    }
  }

  // The reply's header block is built in storage the connection keeps from reply to reply:
  // nghttp2 copies the block as the reply is submitted.
  void submit_reply(int32_t stream_id, H2Stream& stream, bool streamed) {
    const auto& reply = stream.reply;
    std::size_t size = std::numeric_limits<unsigned>::digits10 + 1;  // the status
    for (const auto& header : reply.headers) size += header.name.size() + header.value.size();
    header_text_.clear();
    header_text_.reserve(size);  // no growth below: the views into it stay valid
    header_block_.clear();
    auto add = [this](std::string_view name, std::size_t value_at) {
      std::string_view value(header_text_.data() + value_at, header_text_.size() - value_at);
      header_block_.push_back(
          nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    header_text_ += std::to_string(reply.status);
    add(":status", 0);
    for (const auto& header : reply.headers) {
      auto name_at = header_text_.size();
      append_lower_case(header_text_, header.name);
      std::string_view name(header_text_.data() + name_at, header.name.size());
      if (is_connection_specific(name)) {
        header_text_.resize(name_at);
        continue;
      }
      auto value_at = header_text_.size();
      header_text_ += header.value;
      add(name, value_at);
    }

    nghttp2_data_provider body{};
    body.read_callback = &H2Connection::read_body;
    nghttp2_submit_response(session_, stream_id, header_block_.data(), header_block_.size(),
                            reply.body.empty() && !streamed ? nullptr : &body);
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto* stream = self_of(user_data).find(stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto& body = stream->reply.body;
    std::size_t size = std::min(length, body.size() - stream->body_sent);
    if (size == 0 && !stream->body_ended) return NGHTTP2_ERR_DEFERRED;  // the next piece comes
    std::memcpy(buffer, body.data() + stream->body_sent, size);
    stream->body_sent += size;
    if (stream->body_sent == body.size()) {
      if (stream->body_ended) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      if (stream->drained) stream->drained->cancel();
    }
    return static_cast<ssize_t>(size);
  }

  beast::tcp_stream stream_;
  RouteContext context_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  // A cancellation for each request still waiting for its reply.
  std::map<int32_t, std::shared_ptr<asio::cancellation_signal>> waiting_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<asio::steady_timer> idle_timer_;
  std::uint64_t idle_generation_ = 0;
  // The text and the block of the reply being submitted.
  std::string header_text_;
  std::vector<nghttp2_nv> header_block_;
};

}  // namespace

asio::awaitable<void> serve_h2(beast::tcp_stream stream, beast::flat_buffer buffer,
                               RouteContext context) {
  auto connection = std::make_shared<H2Connection>(std::move(stream), std::move(context));
  co_await connection->run(std::move(buffer));
}

}  // namespace velkor::server
