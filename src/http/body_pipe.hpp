#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace velkor::http {

// A request body too large to hold whole, passed from the client's connection to the robot
// transfer piece by piece with bounded memory: the writer waits while the pipe is full, the
// reader is told to pause while it is empty. Safe to use from two threads.
class BodyPipe {
 public:
  explicit BodyPipe(std::size_t capacity) : capacity_(capacity) {}

  // The writer's side, one call at a time. Queues the piece at once and resumes once the pipe
  // holds less than its capacity; false when the reader has gone (the piece is then dropped).
  boost::asio::awaitable<bool> write(std::string piece);
  // For a writer that cannot wait, its peer bounded by other means (HTTP/2 flow control):
  // queues the piece at once. False when the reader has gone.
  bool push(std::string_view piece);
  // The body ended cleanly, or broke off (the reader must then fail, not end).
  void finish();
  void fail();

  // The reader's side.
  enum class ReadState { data, empty, ended, failed };
  // Moves up to `size` bytes into `out`. On `empty`, `on_ready` runs (on the writer's
  // thread) once there is more to read.
  std::size_t read(char* out, std::size_t size, ReadState& state);
  void set_on_ready(std::function<void()> on_ready);
  // Runs (on the reader's thread) with how many queued bytes were read or, once the reader
  // has closed, dropped.
  void set_on_taken(std::function<void(std::size_t)> on_taken);
  // The reader takes nothing more: a waiting writer is released with false.
  void close_reader();

 private:
  void release_writer(std::unique_lock<std::mutex>& lock, bool result);
  void notify_reader(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  const std::size_t capacity_;
  std::string buffered_;
  std::size_t read_at_ = 0;  // bytes of buffered_ already read
  bool finished_ = false;
  bool failed_ = false;
  bool reader_closed_ = false;
  bool reader_waits_ = false;
  std::function<void()> on_ready_;
  std::function<void(std::size_t)> on_taken_;
  std::move_only_function<void(bool)> writer_;  // resumes the waiting writer on its executor
};

}  // namespace velkor::http
