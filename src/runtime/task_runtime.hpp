#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace velkor::runtime {

// The task runtime shared by the whole process: shards, one single-threaded io_context per
// core the process may run on, each run by its own thread. A task and everything it drives
// stay on the shard it was started on, one step at a time, with no strand; only the shared
// records and the broadcast channels are reached from several shards. Started when first
// used and never stopped (tasks run until the process ends).
class TaskRuntime {
 public:
  static TaskRuntime& global();

  // The shards' executors, in a fixed order.
  const std::vector<boost::asio::any_io_executor>& shards() const { return executors_; }

  // The shard that takes the next task, in turn.
  boost::asio::any_io_executor next_shard();

  // The first shard's context, for what a test or tool opens outside any task.
  boost::asio::io_context& context() { return *contexts_.front(); }

  std::size_t shard_count() const { return contexts_.size(); }

 private:
  TaskRuntime();
  ~TaskRuntime() = delete;  // lives until the process ends

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::any_io_executor> executors_;
  std::atomic<std::size_t> next_{0};
};

// The number of cores this process may run on (its affinity mask), at least one.
std::size_t usable_core_count();

// Starts `task` as a detached task on `shard`. A fatal stop (or any other exception) ends
// only this task: its message is written to standard error.
void spawn_on(const boost::asio::any_io_executor& shard, boost::asio::awaitable<void> task);

// Starts `task` on the next shard of the global runtime.
void spawn_detached(boost::asio::awaitable<void> task);

}  // namespace velkor::runtime
