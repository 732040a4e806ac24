#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace velkor::runtime {

// The multi-threaded task runtime shared by the whole process: one io_context run by a
// pool of worker threads, started when first used and never stopped (tasks run until the
// process ends).
class TaskRuntime {
 public:
  static TaskRuntime& global();

  boost::asio::io_context& context() { return context_; }

  // Starts `task` as a detached task on a strand of its own, so that the task and
  // everything it awaits run one step at a time. A fatal stop (or any other exception)
  // ends only this task: its message is written to standard error.
  void spawn(boost::asio::awaitable<void> task);

  std::size_t worker_count() const { return workers_.size(); }

 private:
  TaskRuntime();
  ~TaskRuntime() = delete;  // lives until the process ends

  boost::asio::io_context context_;
  std::unique_ptr<void, void (*)(void*)> work_guard_;
  std::vector<std::thread> workers_;
};

// Shorthand for TaskRuntime::global().spawn(task).
void spawn_detached(boost::asio::awaitable<void> task);

}  // namespace velkor::runtime
