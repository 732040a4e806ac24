#include "websocket/race.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <variant>

#include "sync/fatal_stop.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::size_t pick_first_branch() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, 2)(engine);
}

asio::awaitable<BranchIndex> race_branches(asio::awaitable<void> branch0,
                                           asio::awaitable<void> branch1,
                                           asio::awaitable<void> branch2, std::size_t first) {
  std::array<asio::awaitable<void>*, 3> branches{&branch0, &branch1, &branch2};
  auto at = [&](std::size_t step) -> asio::awaitable<void>& {
    return *branches[(first + step) % 3];
  };
  // Started left to right; the index of the variant is the position in that order.
  auto winner = co_await (std::move(at(0)) || std::move(at(1)) || std::move(at(2)));
  co_return (first + winner.index()) % 3;
}

asio::awaitable<void> run_branch(asio::awaitable<void> loop, std::exception_ptr& fatal) {
  try {
    co_await std::move(loop);
  } catch (const sync::FatalStop&) {
    fatal = std::current_exception();
  } catch (...) {
    // A cancelled wait throws when the race is already decided: nothing to report.
  }
}

}  // namespace velkor::websocket
