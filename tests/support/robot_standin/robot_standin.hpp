#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkor::testing {

// A stand-in for the robot's HTTP service on a loopback address, on a port the system
// picks, served by a thread of its own. It reads requests byte by byte as they arrive and
// answers by path:
//   /status/NNN   status NNN with a short text body
//   /gzip         a gzip body with Content-Encoding: gzip (not decoded by anyone)
//   /chunked      a chunked reply in two chunks
//   /cors         its own Access-Control-Allow-Origin "*", Vary and credentials headers
//   /redirect/N   302 to /redirect/N-1; /redirect/0 is answered like any other path
//   /redirect-ftp 302 to an ftp:// address
//   /redirect-with/NNN?to=ADDRESS  status NNN with Location ADDRESS
//   /reason/NNN?text=TEXT  status NNN with TEXT as its reason phrase, none without `text`
//   /not-http/text, /not-http/bytes  a reply without a status line (text, or binary
//                 garbage), then the end of the connection
//   /reset        the head with Content-Length 1000, ten bytes, then a connection reset
//   /slow/MS      waits MS milliseconds, then 200 with the body "late"
//   /hang         reads the request and never answers
//   /then-close   200 without Connection: close, then the end of the connection
//   /then-stray   200, then 50 ms later a 408 nobody asked for, then the end of the connection
//   /drop         the end of the connection, with no reply
//   /raw?reply=BYTES  the form-decoded BYTES as they stand, then the end of the connection
//   /close        a body ended by closing the connection (no length, no chunks)
//   /big/N        N bytes of standin_pattern with their Content-Length
//   /big-reset/N  Content-Length 2N, N bytes of the pattern, then a connection reset
//   /odd-framing  Transfer-Encoding: identity, connection-level headers, a bare CR in a
//                 value, a body ended by closing the connection
//   /no-content, /not-modified  204 or 304 with Content-Length: 0
//   anything else 200 whose body is the raw bytes of the request (echo)
// HEAD requests get the head only. Every request's raw bytes are recorded.
class RobotStandin {
 public:
  // `address`: "127.0.0.1" or "::1".
  explicit RobotStandin(const std::string& address = "127.0.0.1");
  ~RobotStandin();
  RobotStandin(const RobotStandin&) = delete;
  RobotStandin& operator=(const RobotStandin&) = delete;

  std::uint16_t port() const;

  // The raw bytes (head and body as framed on the wire) of every request so far.
  std::vector<std::string> requests() const;
  std::string last_request() const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The bytes [offset, offset + size) of the endless pattern that /big/N answers.
std::string standin_pattern(std::size_t offset, std::size_t size);

// The gzip bytes of "hello robot\n" that /gzip answers.
std::string standin_gzip_body();

}  // namespace velkor::testing
