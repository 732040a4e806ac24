#pragma once

// The relay's own WebSocket framing once a handshake is over (RFC 6455, no extensions):
// whole text messages in, single text frames out, each written at once. No Beast here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "websocket/limits.hpp"
#include "websocket/utf8_check.hpp"

namespace velkor::websocket {

// A connection whose WebSocket handshake is over: its socket, and the bytes already read
// from it past the handshake, which are the first bytes of its frames.
struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  std::string early_bytes;
};

// Which end of the WebSocket the peer is: a client masks its frames and gets them
// unmasked, a server the other way round.
enum class PeerRole { Client, Server };

// One side of a relay. Reading and writing may go on at the same time from two coroutines
// on the socket's executor; writes of frames never overlap.
class FrameSocket {
 public:
  FrameSocket(UpgradedConnection connection, PeerRole peer);

  // The next whole text message. Binary messages are dropped, pings answered with a pong,
  // pongs ignored. Empty once the connection is over: its end or a read error, a protocol
  // error, or a frame or message over its limit (all without a close frame of ours), or the
  // peer's close frame, answered first with a close frame carrying its code. The bytes stay
  // the socket's until its next read; the caller may change them (write_text masks in place).
  boost::asio::awaitable<std::optional<std::span<unsigned char>>> read_text();

  // Sends `payload` as one final text frame, header and payload in one write, masked in
  // place when the peer is a server. Waits for a frame already being written first; once
  // the answer to the peer's close has gone out, nothing more is sent (operation_aborted).
  boost::asio::awaitable<boost::system::error_code> write_text(std::span<unsigned char> payload);

 private:
  struct FrameHead {
    bool fin = false;
    unsigned opcode = 0;
    bool reserved_bits = false;
    bool masked = false;
    bool canonical_length = true;
    std::array<unsigned char, 4> key{};
    std::uint64_t length = 0;
    std::size_t size = 0;  // bytes of the header itself
  };
  enum class HeadParse { NeedMore, Parsed };

  friend struct WriteTurnRelease;

  HeadParse parse_head(FrameHead& head) const;
  bool is_acceptable(const FrameHead& head) const;
  boost::asio::awaitable<bool> answer_control(const FrameHead& head,
                                              std::span<unsigned char> payload);
  boost::asio::awaitable<bool> answer_close(std::span<const unsigned char> payload);

  std::size_t buffered() const { return end_ - start_; }
  void make_room(std::size_t bytes);
  void shrink_buffers();
  boost::asio::awaitable<bool> read_more();
  boost::asio::awaitable<bool> fill(std::size_t bytes);
  boost::asio::awaitable<bool> skip(std::uint64_t bytes);

  boost::asio::awaitable<boost::system::error_code> write_frame(unsigned opcode,
                                                                std::span<unsigned char> payload);
  boost::asio::awaitable<bool> take_write_turn();
  std::array<unsigned char, 4> next_mask_key();

  boost::asio::ip::tcp::socket socket_;
  PeerRole peer_;

  // Bytes read and not yet parsed: [start_, end_) of a buffer of capacity_ bytes.
  std::unique_ptr<unsigned char[]> in_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;

  // The data message being read.
  bool in_message_ = false;
  bool message_is_text_ = false;
  std::uint64_t message_bytes_ = 0;
  std::vector<unsigned char> message_;  // a fragmented text, reassembled
  Utf8Check utf8_;

  bool writing_ = false;     // a frame is being written
  bool close_sent_ = false;  // the answer to the peer's close has been written
  boost::asio::steady_timer write_turn_free_;
  std::uint64_t mask_state_;
};

}  // namespace velkor::websocket
