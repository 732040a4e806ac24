#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/robot_request.hpp"

namespace velkor::http {

// Reply bodies up to this size are read whole before the reply's head goes out. A longer
// one is handed on as a stream (Response::rest) while it arrives, with about this much of it
// held at a time at most: the robot is paused while the reader lags behind.
inline constexpr std::size_t WHOLE_BODY_LIMIT = 16 * 1024 * 1024;

// The limit in force; tests lower it to stream small bodies.
std::size_t whole_body_limit();
void set_whole_body_limit(std::size_t bytes);

// For tests: false sends every request through libcurl, also those the direct client takes
// (plain http:// with no proxy named by the environment).
void set_direct_client_enabled(bool enabled);
bool direct_client_enabled();

using RobotResult = std::expected<Response, RobotFailure>;
using ConnectResult = std::expected<boost::asio::ip::tcp::socket, RobotFailure>;

class CurlLane;
class DirectLane;

// The relay's HTTP client, driven by the task runtime's shards so that no thread waits on
// a transfer. A plain http:// request that no proxy of the environment applies to goes out
// through the shard's own direct HTTP/1.1 client; the rest (proxies, https, streamed
// uploads, and what a redirect leads to there) through libcurl's multi interface. Both send
// the same bytes and read replies by the same rules. Its defaults are those the robot
// relies on: redirects followed (at most 10), no time-out, no decoding of bodies, the path
// sent unchanged, and the proxy named by the environment. Connections to the robot are
// kept and reused. Safe to use from any thread.
class RobotClient {
 public:
  // Fails (with a reason) only when libcurl cannot be set up. One lane per shard: a request
  // runs on the lane of the shard it is sent from, so it never waits for another thread.
  static std::expected<std::shared_ptr<RobotClient>, std::string> create(
      const std::vector<boost::asio::any_io_executor>& shards);

  ~RobotClient();
  RobotClient(const RobotClient&) = delete;
  RobotClient& operator=(const RobotClient&) = delete;

  // Sends the request and reads the whole reply, or its head and the start of a body past
  // whole_body_limit() with the rest as a stream. Resumes on the caller's executor.
  // Cancelling the wait abandons the transfer (its connection to the robot is closed) and
  // completes with FailureStep::Abandoned.
  boost::asio::awaitable<RobotResult> send(RobotRequest request);

  // Opens a TCP connection towards `url` ("http://host:port/...") with the same defaults,
  // for a protocol spoken over it by the caller: the proxy named by the environment gives
  // a CONNECT tunnel, no_proxy a direct connection. Nothing is sent to the host itself.
  // The socket is the caller's, on the caller's executor.
  boost::asio::awaitable<ConnectResult> connect(std::string url);

 private:
  RobotClient(std::vector<std::shared_ptr<CurlLane>> lanes,
              std::vector<std::shared_ptr<DirectLane>> direct_lanes,
              std::vector<const boost::asio::execution_context*> lane_contexts);
  // The index of the caller's shard, if it runs on one.
  std::optional<std::size_t> shard_of(const boost::asio::any_io_executor& caller) const;
  // The lane on the caller's shard; in turn for a caller outside the shards.
  const std::shared_ptr<CurlLane>& lane_for(std::optional<std::size_t> shard);
  boost::asio::awaitable<RobotResult> send_with_libcurl(const std::shared_ptr<CurlLane>& lane,
                                                        RobotRequest request,
                                                        RedirectHistory history);

  std::vector<std::shared_ptr<CurlLane>> lanes_;
  std::vector<std::shared_ptr<DirectLane>> direct_lanes_;             // one per shard, as the lanes
  std::vector<const boost::asio::execution_context*> lane_contexts_;  // each lane's shard
  std::atomic<std::size_t> next_lane_{0};
};

using SharedRobotClient = std::shared_ptr<RobotClient>;

}  // namespace velkor::http
