#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <vector>

#include "relay/window_notices.hpp"

namespace velkor::relay {

// Where the relay's tasks run: the shards of the task runtime, single-threaded executors
// each with a lane of the robot client, and the function that starts a detached task on one.
// A connection and everything it drives stay on the shard that accepted it.
struct TaskRunner {
  std::vector<boost::asio::any_io_executor> shards;
  std::function<void(const boost::asio::any_io_executor&, boost::asio::awaitable<void>)> spawn;
};

// What the server and the WebSocket code take from the program around them when they are
// made: the window's notices and the task runtime. They reach nothing else of the program.
struct RelayServices {
  SharedWindowNotices notices;
  TaskRunner tasks;
};

}  // namespace velkor::relay
