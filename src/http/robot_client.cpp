/*
 * Routes each robot request to a per-shard lane. A call made on a shard first tries that shard's
 * direct HTTP/1.1 client. If that gives no result, the request goes to the shard's libcurl lane
 * together with the redirect history the direct attempt leaves behind. Callers outside the shards
 * take libcurl lanes in turn. The whole-body limit and the direct-client switch are process-wide
 * atomics read with relaxed order: later requests see a change, but it is not ordered against
 * other memory.
 */
#include "http/robot_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "http/curl_lane.hpp"
#include "http/direct_lane.hpp"
#include "http/robot_exchange.hpp"

namespace velkor::http {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> g_whole_body_limit{WHOLE_BODY_LIMIT};
std::atomic<bool> g_direct_client_enabled{true};

}  // namespace

std::size_t whole_body_limit() {
  return g_whole_body_limit.load(std::memory_order_relaxed);
}

void set_whole_body_limit(std::size_t bytes) {
  g_whole_body_limit.store(bytes, std::memory_order_relaxed);
}

void set_direct_client_enabled(bool enabled) {
  g_direct_client_enabled.store(enabled, std::memory_order_relaxed);
}

bool direct_client_enabled() {
  return g_direct_client_enabled.load(std::memory_order_relaxed);
}

std::expected<std::shared_ptr<RobotClient>, std::string> RobotClient::create(
    const std::vector<asio::any_io_executor>& shards) {
  std::vector<std::shared_ptr<CurlLane>> lanes;
  std::vector<std::shared_ptr<DirectLane>> direct_lanes;
  // Shards are recognised by their execution context, so the three vectors must stay
  // index-aligned: index i holds shard i's libcurl lane, direct lane and context.
  std::vector<const asio::execution_context*> lane_contexts;
  for (const auto& shard : shards) {
    auto lane = CurlLane::create(shard);
    if (!lane) return std::unexpected(lane.error());
    lanes.push_back(std::move(*lane));
    direct_lanes.push_back(std::make_shared<DirectLane>(shard));
    lane_contexts.push_back(&asio::query(shard, asio::execution::context));
  }
  // With no lanes, lane_for's modulo would divide by zero, so an empty shard list is refused here.
  if (lanes.empty()) return std::unexpected("no shard to run the robot client on");
  return std::shared_ptr<RobotClient>(
      new RobotClient(std::move(lanes), std::move(direct_lanes), std::move(lane_contexts)));
}

RobotClient::RobotClient(std::vector<std::shared_ptr<CurlLane>> lanes,
                         std::vector<std::shared_ptr<DirectLane>> direct_lanes,
                         std::vector<const asio::execution_context*> lane_contexts)
    : lanes_(std::move(lanes)),
      direct_lanes_(std::move(direct_lanes)),
      lane_contexts_(std::move(lane_contexts)) {}

RobotClient::~RobotClient() = default;

std::optional<std::size_t> RobotClient::shard_of(const asio::any_io_executor& caller) const {
  const asio::execution_context* context = &asio::query(caller, asio::execution::context);
  for (std::size_t i = 0; i < lane_contexts_.size(); ++i)
    if (lane_contexts_[i] == context) return i;
  return std::nullopt;
}

const std::shared_ptr<CurlLane>& RobotClient::lane_for(std::optional<std::size_t> shard) {
  if (shard) return lanes_[*shard];
  // Round robin: with 3 lanes, successive callers outside the shards get lanes 0, 1, 2, 0.
  return lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
}

asio::awaitable<RobotResult> RobotClient::send(RobotRequest request) {
  auto shard = shard_of(co_await asio::this_coro::executor);
  RedirectHistory history;
  // The direct client runs inline on the caller's shard; a caller outside the shards, and
  // any request it does not take (it says so before sending anything), goes to libcurl.
  if (shard && direct_client_enabled()) {
    RobotExchange exchange(std::move(request));
    auto result = co_await direct_lanes_[*shard]->send(exchange);
    if (result) co_return std::move(*result);
    // When the direct lane gives no result, its redirect count and first address carry over to
    // libcurl, along with the request as the exchange left it.
    history = exchange.history();
    request = exchange.take_request();
  }
  co_return co_await send_with_libcurl(lane_for(shard), std::move(request), std::move(history));
}

asio::awaitable<RobotResult> RobotClient::send_with_libcurl(const std::shared_ptr<CurlLane>& lane,
                                                            RobotRequest request,
                                                            RedirectHistory history) {
  // Capturing `lane` by reference holds because async_initiate runs the initiation before it
  // returns.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RobotResult)>(
      [&lane](auto handler, RobotRequest request, RedirectHistory history) {
        // The handler's associated executor belongs to the awaiting coroutine. It is passed on so
        // that the lane can resume the caller there.
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->send(std::move(request), std::move(history), std::move(handler),
                   std::move(resume_on));
      },
      asio::use_awaitable, std::move(request), std::move(history));
}

asio::awaitable<ConnectResult> RobotClient::connect(std::string url) {
  // connect never takes the direct path: it uses a libcurl lane, the shard's own or the next one
  // in turn.
  auto& lane = lane_for(shard_of(co_await asio::this_coro::executor));
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ConnectResult)>(
      [&lane](auto handler, std::string url) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->connect(std::move(url), std::move(handler), std::move(resume_on));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace velkor::http
