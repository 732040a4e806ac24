/*
 * This is a blocking loopback HTTP client for tests. The constructor connects and sets a receive
 * timeout, and send pushes every byte out. The readers all consume from the front of buffer_,
 * which fill() grows by one recv at a time. Bytes that arrive past one reply stay buffered for the
 * next read_reply, read_bytes or closed_by_peer. Once a recv ends the stream, times out or fails,
 * eof_ sticks, and later reads work only from what is already buffered. exchange runs one request
 * and one reply on a new connection.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velkor::testing {

// Copies the first matching value into an owned string, or gives nothing when no header has that
// name.
std::optional<std::string> RawReply::header(std::string_view name) const {
  auto value = http::first_value(headers, name);
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// Names compare case-insensitively, and each match adds the bool as 1. For example, Set-Cookie and
// set-cookie count as 2.
std::size_t RawReply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += http::iequals(h.name, name);
  return n;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. An
  // expired receive makes recv fail, which fill treats as end of stream.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect fd_ becomes -1. connected() is then false, send does nothing, and every
  // read finds nothing.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    // Partial sends loop until done, and the first failure stops quietly.
    auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawClient::fill() {
  if (eof_ || fd_ < 0) return false;
  char chunk[16384];
  auto got = ::recv(fd_, chunk, sizeof chunk, 0);
  // Timeout, error and an orderly close are all recorded the same way, as eof_.
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> RawClient::read_bytes(std::size_t count) {
  while (buffer_.size() < count)
    if (!fill()) return std::nullopt;
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

// Reads until the stream ends. The result is false if any unread byte remains, so stray data after
// a reply counts against it.
bool RawClient::closed_by_peer() {
  while (fill()) {
  }
  return eof_ && buffer_.empty();
}

std::optional<RawReply> RawClient::read_reply(bool head_request) {
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  RawReply reply;
  // The head keeps the CRLF of its last header line, so every line in the loop ends in CRLF. The
  // status is read from characters 9 to 11, just after "HTTP/1.x ".
  std::string head = buffer_.substr(0, head_end + 2);
  reply.status = static_cast<unsigned>(std::stoi(head.substr(9, 3)));
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    auto line = head.substr(at, end - at);
    auto colon = line.find(':');
    // Only leading spaces are removed from a value; trailing ones stay.
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.push_back({line.substr(0, colon), value});
    at = end + 2;
  }
  std::size_t total = head_end + 4;
  auto te = reply.header("Transfer-Encoding");
  auto cl = reply.header("Content-Length");
  // HEAD, 204, 304 and 1xx replies read no body even when they carry Content-Length, so a 100
  // Continue ends at its blank line.
  bool bodiless = head_request || reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (bodiless) {
  } else if (te && te->find("chunked") != std::string::npos) {
    std::size_t pos = total;
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n", pos)) == std::string::npos)
        if (!fill()) return std::nullopt;
      // Chunk sizes are hexadecimal: a line "c" means 12 bytes. The loop then waits until line_end
      // + 2 + 12 + 2 bytes are buffered. A zero chunk ends the body, leaving pos just past its
      // "0\r\n\r\n".
      std::size_t size = std::stoul(buffer_.substr(pos, line_end - pos), nullptr, 16);
      while (buffer_.size() < line_end + 2 + size + 2)
        if (!fill()) return std::nullopt;
      reply.body += buffer_.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
      if (size == 0) break;
    }
    total = pos;
  } else if (cl) {
    total += std::stoul(*cl);
    while (buffer_.size() < total)
      if (!fill()) return std::nullopt;
    reply.body = buffer_.substr(head_end + 4, total - head_end - 4);
  } else {
    // With no framing at all, the body runs to the end of the connection.
    while (fill()) {
    }
    total = buffer_.size();
    reply.body = buffer_.substr(head_end + 4);
  }
  // raw holds the reply exactly as framed on the wire, chunk lines included. Erasing only those
  // bytes keeps anything that follows for the next read.
  reply.raw = buffer_.substr(0, total);
  buffer_.erase(0, total);
  return reply;
}

std::optional<RawReply> exchange(std::uint16_t port, std::string_view request, bool head_request) {
  RawClient client(port);
  client.send(request);
  return client.read_reply(head_request);
}

}  // namespace velkor::testing
