#include "runtime/task_runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "sync/fatal_stop.hpp"

namespace velkor::runtime {

namespace asio = boost::asio;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

std::size_t pick_worker_count() {
  return std::max(2u, std::thread::hardware_concurrency());
}

void report_task_failure(std::exception_ptr failure) noexcept {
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

TaskRuntime& TaskRuntime::global() {
  // Deliberately leaked: worker threads may still run while static objects are destroyed.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

TaskRuntime::TaskRuntime()
    : work_guard_(new WorkGuard(context_.get_executor()),
                  [](void* guard) { delete static_cast<WorkGuard*>(guard); }) {
  auto count = pick_worker_count();
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this] { context_.run(); });
    workers_.back().detach();
  }
}

void TaskRuntime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(context_), std::move(task), report_task_failure);
}

void spawn_detached(asio::awaitable<void> task) {
  TaskRuntime::global().spawn(std::move(task));
}

}  // namespace velkor::runtime
