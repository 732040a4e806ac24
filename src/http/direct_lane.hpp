#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/robot_client.hpp"

namespace velkor::http {

class RobotExchange;
struct RobotConnection;

// The direct HTTP/1.1 client of one shard, for plain http:// addresses that no proxy
// applies to: it writes the request as libcurl would and reads the reply by the exchange's
// rules, with one pool of kept-alive connections per robot address. Everything runs inline
// on the shard's thread, so it has no strand and no lock; only that shard may use it.
class DirectLane : public std::enable_shared_from_this<DirectLane> {
 public:
  explicit DirectLane(boost::asio::any_io_executor shard);
  ~DirectLane();
  DirectLane(const DirectLane&) = delete;
  DirectLane& operator=(const DirectLane&) = delete;

  // Whether the request, as it now stands, is one this client sends.
  static bool takes(const RobotRequest& request);

  // Sends the exchange's request and reads its reply, following redirects. None when the
  // request, or one a redirect leads to, is left to libcurl: the exchange then holds that
  // request and the redirects followed on the way. Cancelling the wait closes the robot
  // connection and gives FailureStep::Abandoned.
  boost::asio::awaitable<std::optional<RobotResult>> send(RobotExchange& exchange);

  // A connection whose reply was read whole, for the next request to the same address.
  void give_back(const std::string& pool_key, std::unique_ptr<RobotConnection> connection);

 private:
  struct Attempt;
  std::unique_ptr<RobotConnection> take_idle(const std::string& pool_key);

  boost::asio::any_io_executor shard_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<RobotConnection>>> idle_;
};

}  // namespace velkor::http
