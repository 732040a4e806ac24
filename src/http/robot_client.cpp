#include "http/robot_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
    const std::vector<asio::any_io_executor>& shards) {
  std::vector<std::shared_ptr<CurlLane>> lanes;
  std::vector<const asio::execution_context*> lane_contexts;
  for (const auto& shard : shards) {
    auto lane = CurlLane::create(shard);
    if (!lane) return std::unexpected(lane.error());
    lanes.push_back(std::move(*lane));
    lane_contexts.push_back(&asio::query(shard, asio::execution::context));
  }
  if (lanes.empty()) return std::unexpected("no shard to run the robot client on");
  return std::shared_ptr<RobotClient>(new RobotClient(std::move(lanes), std::move(lane_contexts)));
}

RobotClient::RobotClient(std::vector<std::shared_ptr<CurlLane>> lanes,
                         std::vector<const asio::execution_context*> lane_contexts)
    : lanes_(std::move(lanes)), lane_contexts_(std::move(lane_contexts)) {}

RobotClient::~RobotClient() = default;

const std::shared_ptr<CurlLane>& RobotClient::lane_for(const asio::any_io_executor& caller) {
  const asio::execution_context* context = &asio::query(caller, asio::execution::context);
  for (std::size_t i = 0; i < lanes_.size(); ++i)
    if (lane_contexts_[i] == context) return lanes_[i];
  return lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
}

asio::awaitable<RobotResult> RobotClient::send(RobotRequest request) {
  auto& lane = lane_for(co_await asio::this_coro::executor);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RobotResult)>(
      [&lane](auto handler, RobotRequest request) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->send(std::move(request), std::move(handler), std::move(resume_on));
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<ConnectResult> RobotClient::connect(std::string url) {
  auto& lane = lane_for(co_await asio::this_coro::executor);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ConnectResult)>(
      [&lane](auto handler, std::string url) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->connect(std::move(url), std::move(handler), std::move(resume_on));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace velkor::http
