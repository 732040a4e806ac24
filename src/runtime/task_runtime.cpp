/*
 * Starts the process-wide set of single-threaded io_contexts, one per allowed core, and hands
 * tasks to them in turn. spawn_detached picks a shard through global().next_shard(). spawn_on then
 * starts the coroutine there with report_task_failure as its completion handler, so an exception
 * that ends a task is reported instead of leaving the shard's thread.
 */
#include "runtime/task_runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <stdexcept>
#include <thread>

#include "sync/fatal_stop.hpp"

namespace velkor::runtime {

namespace asio = boost::asio;

namespace {

void report_task_failure(std::exception_ptr failure) noexcept {
  // The pointer is null when the task finished normally.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& stop) {
    sync::report_fatal_stop(stop);
  } catch (...) {
    sync::report_fatal_stop(std::runtime_error("task stopped by an unknown exception"));
  }
}

}  // namespace

std::size_t usable_core_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&allowed));
}

TaskRuntime& TaskRuntime::global() {
  // Deliberately leaked: shard threads may still run while static objects are destroyed.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

TaskRuntime::TaskRuntime() {
  auto count = usable_core_count();
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each context: the hint lets Asio skip what several threads would need.
    auto& context = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
    // Each context lives behind a unique_ptr, so the reference the thread captures stays valid
    // when contexts_ reallocates as it grows.
    executors_.push_back(context.get_executor());
    std::thread([&context] {
      // The work guard keeps run() from returning while the shard has no task; without it the
      // thread would end at once and later tasks would never run.
      auto work = asio::make_work_guard(context);
      context.run();
    }).detach();
  }
}

asio::any_io_executor TaskRuntime::next_shard() {
  // Relaxed order is enough because the counter only spreads tasks. With 4 shards, successive
  // calls give shards 0, 1, 2, 3, 0.
  return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
}

void spawn_on(const asio::any_io_executor& shard, asio::awaitable<void> task) {
  asio::co_spawn(shard, std::move(task), report_task_failure);
}

void spawn_detached(asio::awaitable<void> task) {
  spawn_on(TaskRuntime::global().next_shard(), std::move(task));
}

}  // namespace velkor::runtime
