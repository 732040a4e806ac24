#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "relay/window_notices.hpp"

namespace velkor::relay {

// Where the relay's tasks run: the executor of the multi-threaded task runtime (the robot
// client's lanes run on it) and the function that starts a detached task there.
struct TaskRunner {
  boost::asio::any_io_executor executor;
  std::function<void(boost::asio::awaitable<void>)> spawn;
};

// What the server and the WebSocket code take from the program around them when they are
// made: the window's notices and the task runtime. They reach nothing else of the program.
struct RelayServices {
  SharedWindowNotices notices;
  TaskRunner tasks;
};

}  // namespace velkor::relay
