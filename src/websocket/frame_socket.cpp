#include "websocket/frame_socket.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <random>
#include <utility>

#include "asio/as_tuple.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr unsigned CONTINUATION = 0x0;
constexpr unsigned TEXT = 0x1;
constexpr unsigned BINARY = 0x2;
constexpr unsigned CLOSE = 0x8;
constexpr unsigned PING = 0x9;
constexpr unsigned PONG = 0xa;

constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
constexpr std::uint16_t NORMAL_CLOSURE = 1000;

// The read buffer starts at this size, and goes back to it after a larger message.
constexpr std::size_t INITIAL_CAPACITY = 16 * 1024;
// Kept between messages so that small ones need no allocation; one large message must not
// keep its many MiB for the relay's whole life.
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;

bool is_control(unsigned opcode) {
  return opcode >= CLOSE;
}

// The close codes a peer may send (RFC 6455, section 7.4).
bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000;
}

void apply_mask(std::span<unsigned char> bytes, const std::array<unsigned char, 4>& key) {
  unsigned char* data = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t wide_key;
  std::memcpy(&wide_key, key.data(), 4);
  std::memcpy(reinterpret_cast<unsigned char*>(&wide_key) + 4, key.data(), 4);
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    word ^= wide_key;
    std::memcpy(data + at, &word, 8);
  }
  for (; at < size; ++at) data[at] ^= key[at % 4];
}

// A frame header with no mask bit set, or with the key when there is one; its size.
std::size_t write_head(std::array<unsigned char, 14>& head, unsigned opcode, std::uint64_t length,
                       const std::array<unsigned char, 4>* key) {
  head[0] = static_cast<unsigned char>(0x80 | opcode);
  unsigned char mask_bit = key ? 0x80 : 0;
  std::size_t size = 2;
  if (length < 126) {
    head[1] = static_cast<unsigned char>(mask_bit | length);
  } else if (length <= 0xffff) {
    head[1] = mask_bit | 126;
    head[2] = static_cast<unsigned char>(length >> 8);
    head[3] = static_cast<unsigned char>(length);
    size = 4;
  } else {
    head[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    size = 10;
  }
  if (key) {
    std::memcpy(head.data() + size, key->data(), 4);
    size += 4;
  }
  return size;
}

}  // namespace

// Gives the write turn back when the frame is out, or its writer gone.
struct WriteTurnRelease {
  FrameSocket& socket;
  ~WriteTurnRelease() {
    socket.writing_ = false;
    socket.write_turn_free_.cancel();
  }
};

FrameSocket::FrameSocket(UpgradedConnection connection, PeerRole peer)
    : socket_(std::move(connection.socket)),
      peer_(peer),
      capacity_(std::max(INITIAL_CAPACITY, connection.early_bytes.size())),
      write_turn_free_(socket_.get_executor()),
      mask_state_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {
  in_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
  std::memcpy(in_.get(), connection.early_bytes.data(), connection.early_bytes.size());
  end_ = connection.early_bytes.size();
  error_code ignored;
  // A frame goes out as soon as it is written: a small one must not wait for the peer's
  // acknowledgement of the previous one. Writes are tried at once and finished
  // asynchronously only for what the socket does not take.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);
}

FrameSocket::HeadParse FrameSocket::parse_head(FrameHead& head) const {
  const unsigned char* bytes = in_.get() + start_;
  std::size_t available = buffered();
  if (available < 2) return HeadParse::NeedMore;
  head.fin = (bytes[0] & 0x80) != 0;
  head.reserved_bits = (bytes[0] & 0x70) != 0;
  head.opcode = bytes[0] & 0x0f;
  head.masked = (bytes[1] & 0x80) != 0;
  std::uint64_t length = bytes[1] & 0x7f;
  std::size_t length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
  head.size = 2 + length_bytes + (head.masked ? 4 : 0);
  if (available < head.size) return HeadParse::NeedMore;
  if (length_bytes != 0) {
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = length << 8 | bytes[2 + i];
    // The shortest form only, and a 64-bit length has its top bit clear.
    head.canonical_length =
        length_bytes == 2 ? length >= 126 : length > 0xffff && (length >> 63) == 0;
  }
  head.length = length;
  if (head.masked) std::memcpy(head.key.data(), bytes + 2 + length_bytes, 4);
  return HeadParse::Parsed;
}

bool FrameSocket::is_acceptable(const FrameHead& head) const {
  if (head.reserved_bits || !head.canonical_length) return false;
  if (head.masked != (peer_ == PeerRole::Client)) return false;
  if (head.length > MAX_FRAME_BYTES) return false;
  switch (head.opcode) {
    case CLOSE:
    case PING:
    case PONG:
      return head.fin && head.length <= MAX_CONTROL_PAYLOAD;
    case CONTINUATION:
      return in_message_ && message_bytes_ + head.length <= MAX_MESSAGE_BYTES;
    case TEXT:
    case BINARY:
      return !in_message_;
    default:
      return false;
  }
}

asio::awaitable<std::optional<std::span<unsigned char>>> FrameSocket::read_text() {
  shrink_buffers();
  for (;;) {
    FrameHead head;
    if (parse_head(head) == HeadParse::NeedMore) {
      if (!co_await read_more()) co_return std::nullopt;
      continue;
    }
    if (!is_acceptable(head)) co_return std::nullopt;

    if (head.opcode == BINARY || (head.opcode == CONTINUATION && !message_is_text_)) {
      // Dropped as it arrives; only its length counts.
      if (head.opcode == BINARY) {
        in_message_ = true;
        message_is_text_ = false;
        message_bytes_ = 0;
      }
      message_bytes_ += head.length;
      start_ += head.size;
      if (!co_await skip(head.length)) co_return std::nullopt;
      if (head.fin) in_message_ = false;
      continue;
    }

    // Text and control frames are taken whole.
    if (!co_await fill(head.size + head.length)) co_return std::nullopt;
    std::span<unsigned char> payload(in_.get() + start_ + head.size, head.length);
    start_ += head.size + head.length;
    if (head.masked) apply_mask(payload, head.key);

    if (is_control(head.opcode)) {
      if (!co_await answer_control(head, payload)) co_return std::nullopt;
      continue;
    }
    if (!utf8_.add(payload)) co_return std::nullopt;
    if (head.opcode == TEXT && head.fin) {
      // The common case: a message of one frame, handed on where it was read.
      if (!utf8_.finish()) co_return std::nullopt;
      co_return payload;
    }
    if (head.opcode == TEXT) {
      in_message_ = true;
      message_is_text_ = true;
      message_bytes_ = 0;
    }
    message_bytes_ += head.length;
    message_.insert(message_.end(), payload.begin(), payload.end());
    if (!head.fin) continue;
    in_message_ = false;
    if (!utf8_.finish()) co_return std::nullopt;
    co_return std::span<unsigned char>(message_);
  }
}

asio::awaitable<bool> FrameSocket::answer_control(const FrameHead& head,
                                                  std::span<unsigned char> payload) {
  if (head.opcode == PONG) co_return true;
  if (head.opcode == CLOSE) {
    co_await answer_close(payload);
    co_return false;
  }
  // The pong carries the ping's payload; a copy, since the read buffer may move while the
  // pong waits for its turn.
  std::array<unsigned char, MAX_CONTROL_PAYLOAD> echo;
  std::copy(payload.begin(), payload.end(), echo.begin());
  auto ec = co_await write_frame(PONG, std::span(echo.data(), payload.size()));
  co_return !ec;
}

asio::awaitable<bool> FrameSocket::answer_close(std::span<const unsigned char> payload) {
  // A close frame is empty, or a valid code and a UTF-8 reason; anything else is a
  // protocol error, which gets no answer.
  std::uint16_t code = NORMAL_CLOSURE;
  if (payload.size() == 1) co_return false;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    Utf8Check reason;
    if (!is_valid_close_code(code) || !reason.add(payload.subspan(2)) || !reason.finish())
      co_return false;
  }
  std::array<unsigned char, 2> answer{static_cast<unsigned char>(code >> 8),
                                      static_cast<unsigned char>(code & 0xff)};
  auto ec = co_await write_frame(CLOSE, answer);
  co_return !ec;
}

asio::awaitable<error_code> FrameSocket::write_text(std::span<unsigned char> payload) {
  co_return co_await write_frame(TEXT, payload);
}

asio::awaitable<error_code> FrameSocket::write_frame(unsigned opcode,
                                                     std::span<unsigned char> payload) {
  if (!co_await take_write_turn()) co_return asio::error::operation_aborted;
  WriteTurnRelease release{*this};
  if (close_sent_) co_return asio::error::operation_aborted;
  if (opcode == CLOSE) close_sent_ = true;

  std::array<unsigned char, 14> head;
  std::size_t head_size;
  if (peer_ == PeerRole::Server) {
    auto key = next_mask_key();
    head_size = write_head(head, opcode, payload.size(), &key);
    apply_mask(payload, key);
  } else {
    head_size = write_head(head, opcode, payload.size(), nullptr);
  }
  std::array<asio::const_buffer, 2> frame{asio::buffer(head.data(), head_size),
                                          asio::buffer(payload.data(), payload.size())};
  error_code ec;
  std::size_t sent = socket_.write_some(frame, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == head_size + payload.size()) co_return ec;
  // What the socket did not take at once goes out as it drains.
  if (sent < head_size) {
    frame[0] += sent;
  } else {
    frame[1] += sent - head_size;
    frame[0] = asio::const_buffer();
  }
  auto [write_ec, written] = co_await asio::async_write(socket_, frame, AS_TUPLE);
  (void)written;
  co_return write_ec;
}

asio::awaitable<bool> FrameSocket::take_write_turn() {
  // Two writers at most: the direction that forwards to this socket, and this socket's
  // reader answering a ping or a close. So at most one waits here.
  for (;;) {
    if (!writing_) break;
    write_turn_free_.expires_at(asio::steady_timer::time_point::max());
    co_await write_turn_free_.async_wait(AS_TUPLE);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  writing_ = true;
  co_return true;
}

std::array<unsigned char, 4> FrameSocket::next_mask_key() {
  // splitmix64: a fresh key for every frame, seeded from the system's entropy.
  std::uint64_t z = (mask_state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  std::array<unsigned char, 4> key;
  std::memcpy(key.data(), &z, 4);
  return key;
}

void FrameSocket::make_room(std::size_t bytes) {
  if (capacity_ - start_ >= bytes) return;
  std::size_t kept = buffered();
  if (capacity_ >= bytes) {
    std::memmove(in_.get(), in_.get() + start_, kept);
  } else {
    auto larger = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    std::memcpy(larger.get(), in_.get() + start_, kept);
    in_ = std::move(larger);
    capacity_ = bytes;
  }
  start_ = 0;
  end_ = kept;
}

void FrameSocket::shrink_buffers() {
  message_.clear();
  if (message_.capacity() > KEPT_CAPACITY) message_.shrink_to_fit();
  if (capacity_ <= KEPT_CAPACITY || buffered() > INITIAL_CAPACITY) return;
  auto smaller = std::make_unique_for_overwrite<unsigned char[]>(INITIAL_CAPACITY);
  std::memcpy(smaller.get(), in_.get() + start_, buffered());
  in_ = std::move(smaller);
  capacity_ = INITIAL_CAPACITY;
  end_ = buffered();
  start_ = 0;
}

asio::awaitable<bool> FrameSocket::read_more() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == capacity_) make_room(std::max(INITIAL_CAPACITY, buffered() + 1));
  auto [ec, size] =
      co_await socket_.async_read_some(asio::buffer(in_.get() + end_, capacity_ - end_), AS_TUPLE);
  if (ec) co_return false;
  end_ += size;
  co_return true;
}

asio::awaitable<bool> FrameSocket::fill(std::size_t bytes) {
  make_room(bytes);
  for (;;) {
    if (buffered() >= bytes) co_return true;
    bool more = co_await read_more();
    if (!more) co_return false;
  }
}

asio::awaitable<bool> FrameSocket::skip(std::uint64_t bytes) {
  for (;;) {
    std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffered()));
    start_ += dropped;
    bytes -= dropped;
    if (bytes == 0) co_return true;
    if (!co_await read_more()) co_return false;
  }
}

}  // namespace velkor::websocket
