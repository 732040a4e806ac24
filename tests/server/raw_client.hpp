#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace velkor::testing {

// A reply as it came off the wire, with its head split up.
struct RawReply {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
  std::string raw;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// A blocking TCP client on the loopback address: sends bytes exactly as given and reads
// replies, each read bounded by `timeout` (by default generous, for loaded machines and
// sanitizer builds).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // The next reply, framed by its Content-Length, chunks, or the end of the connection.
  // Nothing when the connection ended (or timed out) before a whole reply.
  std::optional<RawReply> read_reply(bool head_request = false);
  // The next `count` bytes as they came; nothing when the connection ended (or timed out)
  // first.
  std::optional<std::string> read_bytes(std::size_t count);
  // True when the server closed the connection (end of stream) within the timeout.
  bool closed_by_peer();

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection, one reply.
std::optional<RawReply> exchange(std::uint16_t port, std::string_view request,
                                 bool head_request = false);

}  // namespace velkor::testing
