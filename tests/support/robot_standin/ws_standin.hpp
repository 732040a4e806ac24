#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

// How the WebSocket stand-in answers a handshake.
enum class WsAnswer {
  Accept,                   // 101 by Beast, then echo
  NotFound,                 // 404 with a short body
  ConnectionWithKeepAlive,  // 101 with "Connection: Upgrade, keep-alive"
  WithSubprotocol,          // 101 with a Sec-WebSocket-Protocol nobody asked for
  WrongAcceptKey,           // 101 with the accept key of another key
  DropBeforeAnswer,         // reads the request and closes the connection
  Raw,                      // the bytes given to set_raw_answer, then the end of the stream
};

// A stand-in for the robot's WebSocket service on 127.0.0.1, on a port the system picks,
// served by `threads` threads of its own (one unless a load run asks for more). Accepted
// sockets echo every message (text as text, binary as binary) except these texts, which
// make it act:
//   "!binary"  sends a binary message, then the text "after-binary"
//   "!size..." answers with the message's length in bytes, as text
//   "!send N"  sends a text message of N bytes, in frames of 4 KiB
//   "!frame N" sends a text message of N bytes as one frame
//   "!ping"    sends a ping; the pong is counted
//   "!close"   sends a close frame (code 1000)
//   "!drop"    closes the connection without a close frame
// It records each handshake request and how each connection ended.
class WsStandin {
 public:
  explicit WsStandin(unsigned threads = 1);
  ~WsStandin();
  WsStandin(const WsStandin&) = delete;
  WsStandin& operator=(const WsStandin&) = delete;

  std::uint16_t port() const;

  void set_answer(WsAnswer answer);
  // Answers with these bytes as they are, "{accept}" replaced by the right accept key.
  void set_raw_answer(std::string bytes);
  // While held, handshakes wait (the request is read) until release_handshakes().
  void hold_handshakes();
  void release_handshakes();

  // The raw head of every handshake request so far.
  std::vector<std::string> requests() const;
  std::size_t requests_count() const;
  std::size_t pongs() const;
  // Accepted sockets that ended: by a close frame from the peer, or without one.
  std::size_t closed_by_frame() const;
  std::size_t ended_without_frame() const;
  // Waits (bounded) until `count` accepted sockets have ended.
  bool wait_for_ended(std::size_t count) const;
  bool wait_for_requests(std::size_t count) const;
  bool wait_for_pongs(std::size_t count) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::testing
