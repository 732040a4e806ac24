#pragma once

// Beast's WebSocket stream: the status socket's, and the one the robot handshake runs on
// (the relay frames its messages itself once the handshakes are over). Includes Beast: only
// the WebSocket code and the server's upgrade code include this header.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "websocket/limits.hpp"

namespace velkor::websocket {

// What the transport knows of the frames that go out on it once the handshake is over.
// Beast writes each frame's header in the first write of that frame, so counting the bytes
// written from each header on finds the next one.
struct OutgoingFrames {
  bool watching = false;     // the handshake is over: writes are frames
  bool peer_closed = false;  // the peer's close frame arrived: a close frame now answers it
  bool discarding = false;   // every write is dropped: Beast is opening on a reply of ours
  std::uint64_t left = 0;    // bytes of the frame being written still to go; 0 between frames
  bool dropping = false;     // the frame being written is not sent

  // A frame starts with these bytes (its header, and whatever follows in the same write).
  void begin(const unsigned char* bytes, std::size_t size);
  void wrote(std::size_t bytes);
};

// Completes a write of the frame layer once it has counted the bytes written.
template <class Handler>
struct CountWritten {
  Handler handler;
  std::shared_ptr<OutgoingFrames> frames;

  void operator()(boost::system::error_code ec, std::size_t bytes) {
    frames->wrote(bytes);
    std::move(handler)(ec, bytes);
  }
};

// Completes a read during a handshake once it has kept a copy of the bytes read.
template <class Handler, class Buffers>
struct KeepBytesRead {
  Handler handler;
  Buffers buffers;
  std::shared_ptr<std::string> kept;

  void operator()(boost::system::error_code ec, std::size_t bytes) {
    std::size_t at = kept->size();
    kept->resize(at + bytes);
    boost::asio::buffer_copy(boost::asio::buffer(kept->data() + at, bytes), buffers);
    std::move(handler)(ec, bytes);
  }
};

// The transport under both kinds of socket: a TCP stream that keeps the WebSocket layer from
// sending a close frame of its own. Beast sends one when it fails a connection on the peer's
// protocol error, where the connection should simply end; the answer to the peer's own close
// frame still goes out. Its teardown closes the connection at once, where Beast's would wait
// for the peer to close first: a finished closing handshake, or a failed connection, ends the
// socket's work now.
class Transport {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  template <class... Args>
  explicit Transport(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  const std::shared_ptr<OutgoingFrames>& frames() const noexcept { return frames_; }

  // From now on every byte read is kept as well, until take_kept_reads.
  void keep_reads() { kept_reads_ = std::make_shared<std::string>(); }
  std::string take_kept_reads() {
    std::string kept = kept_reads_ ? std::move(*kept_reads_) : std::string();
    kept_reads_.reset();
    return kept;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Transport* self, const MutableBuffers& buffers) {
          if (!self->kept_reads_) {
            self->next_.async_read_some(buffers, std::move(handler));
            return;
          }
          self->next_.async_read_some(buffers, KeepBytesRead<decltype(handler), MutableBuffers>{
                                                   std::move(handler), buffers, self->kept_reads_});
        },
        token, this, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Transport* self, const ConstBuffers& buffers) {
          self->start_write(std::move(handler), buffers);
        },
        token, this, buffers);
  }

 private:
  template <class Handler, class ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    auto& frames = *frames_;
    if (frames.watching && frames.left == 0) {
      std::array<unsigned char, 14> header;
      frames.begin(header.data(), boost::asio::buffer_copy(boost::asio::buffer(header), buffers));
    }
    if (frames.discarding || frames.dropping) {
      std::size_t size = boost::asio::buffer_size(buffers);
      std::size_t dropped =
          frames.discarding ? size
                            : static_cast<std::size_t>(std::min<std::uint64_t>(frames.left, size));
      frames.wrote(dropped);
      boost::asio::post(
          next_.get_executor(),
          boost::asio::append(std::move(handler), boost::system::error_code{}, dropped));
      return;
    }
    if (!frames.watching) {
      next_.async_write_some(buffers, std::move(handler));
      return;
    }
    next_.async_write_some(buffers, CountWritten<Handler>{std::move(handler), frames_});
  }

  next_layer_type next_;
  std::shared_ptr<OutgoingFrames> frames_ = std::make_shared<OutgoingFrames>();
  std::shared_ptr<std::string> kept_reads_;
};

// Found by Beast through argument-dependent lookup: the end of a WebSocket connection closes
// the TCP connection at once.
void teardown(boost::beast::role_type role, Transport& transport, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, Transport& transport, Handler&& handler) {
  boost::system::error_code ignored;
  transport.next_layer().socket().close(ignored);
  boost::asio::post(transport.get_executor(), boost::asio::append(std::forward<Handler>(handler),
                                                                  boost::system::error_code{}));
}

using WebSocket = boost::beast::websocket::stream<Transport>;

// The settings a Beast socket of ours gets once its handshake is over: the message limit,
// whole messages sent as one frame, no time limit of our own, no delay of small writes
// (TCP_NODELAY), and no close frame of ours except the answer to the peer's (Transport).
void apply_socket_settings(WebSocket& socket);

}  // namespace velkor::websocket

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, velkor::websocket::CountWritten<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const velkor::websocket::CountWritten<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const velkor::websocket::CountWritten<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

template <template <class, class> class Associator, class Handler, class Buffers,
          class DefaultCandidate>
struct boost::asio::associator<Associator, velkor::websocket::KeepBytesRead<Handler, Buffers>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const velkor::websocket::KeepBytesRead<Handler, Buffers>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const velkor::websocket::KeepBytesRead<Handler, Buffers>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
