#include "http/robot_client.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <utility>

#include "http/curl_lane.hpp"

namespace velkor::http {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> g_whole_body_limit{WHOLE_BODY_LIMIT};

}  // namespace

std::size_t whole_body_limit() {
  return g_whole_body_limit.load(std::memory_order_relaxed);
}

void set_whole_body_limit(std::size_t bytes) {
  g_whole_body_limit.store(bytes, std::memory_order_relaxed);
}

std::expected<std::shared_ptr<RobotClient>, std::string> RobotClient::create(
    const asio::any_io_executor& executor) {
  // One lane per core: each lane's transfers run one step at a time on its own strand.
  std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::shared_ptr<CurlLane>> lanes;
  for (std::size_t i = 0; i < count; ++i) {
    auto lane = CurlLane::create(executor);
    if (!lane) return std::unexpected(lane.error());
    lanes.push_back(std::move(*lane));
  }
  return std::shared_ptr<RobotClient>(new RobotClient(std::move(lanes)));
}

RobotClient::RobotClient(std::vector<std::shared_ptr<CurlLane>> lanes) : lanes_(std::move(lanes)) {}

RobotClient::~RobotClient() = default;

const std::shared_ptr<CurlLane>& RobotClient::next_lane() {
  return lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
}

asio::awaitable<RobotResult> RobotClient::send(RobotRequest request) {
  auto& lane = next_lane();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RobotResult)>(
      [&lane](auto handler, RobotRequest request) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->send(std::move(request), std::move(handler), std::move(resume_on));
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<ConnectResult> RobotClient::connect(std::string url) {
  auto& lane = next_lane();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ConnectResult)>(
      [&lane](auto handler, std::string url) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->connect(std::move(url), std::move(handler), std::move(resume_on));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace velkor::http
