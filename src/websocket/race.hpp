#pragma once

#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velkor::websocket {

// Which of the three branches of a connection finished first.
using BranchIndex = std::size_t;

// A random start for the cyclic order 0, 1, 2: each branch is equally likely to be
// started (and so tried) first.
std::size_t pick_first_branch();

// Runs the three branches together on the calling coroutine's executor until the first
// one returns; the other two are cancelled where they wait and have ended when this
// returns. The branches are started in the cyclic order beginning at `first`. Each branch
// must return normally (a branch that throws would not end the race), so the caller
// wraps its loops with `run_branch`.
//
// The branches are named locals of the caller, moved in: g++ 12 destroys temporaries of a
// co_await expression's braced lists twice.
boost::asio::awaitable<BranchIndex> race_branches(boost::asio::awaitable<void> branch0,
                                                  boost::asio::awaitable<void> branch1,
                                                  boost::asio::awaitable<void> branch2,
                                                  std::size_t first);

// Runs `loop` as a race branch: a fatal stop is kept in `fatal` for the caller to rethrow
// once the race is over, anything else just ends the branch.
boost::asio::awaitable<void> run_branch(boost::asio::awaitable<void> loop,
                                        std::exception_ptr& fatal);

}  // namespace velkor::websocket
