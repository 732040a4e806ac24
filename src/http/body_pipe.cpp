/*
 * Passes body bytes from a producer to a consumer through one mutex-guarded buffer, where read_at_
 * marks how much of buffered_ has been consumed. write suspends its coroutine until the unread
 * bytes fall below capacity_, push appends without waiting, and finish and fail mark the end for
 * read. The consumer calls read, and when it finds nothing it is woken later through on_ready.
 * on_taken reports how many bytes each read took or close_reader dropped. Callbacks and the
 * writer's completion run only after the mutex is released.
 */
#include "http/body_pipe.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

namespace velkor::http {

namespace asio = boost::asio;

asio::awaitable<bool> BodyPipe::write(std::string piece) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler, std::string piece) {
        std::unique_lock lock(mutex_);
        // Once the reader is closed the write completes with false, posted to the handler's
        // executor rather than run here.
        if (reader_closed_) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler)]() mutable { handler(false); });
          return;
        }
        // Compact: the bytes already read are given back before the pipe grows.
        buffered_.erase(0, read_at_);
        read_at_ = 0;
        buffered_ += piece;
        piece = std::string();
        // Only the completion is stored, and it always posts to the handler's executor, so the
        // coroutine resumes there and never inside this call.
        writer_ = [handler = std::move(handler)](bool result) mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), result]() mutable {
            std::move(handler)(result);
          });
        };
        // Example with capacity_ 8: 5 unread bytes complete the write at once with true, while 12
        // hold it until read drains below 8 or close_reader answers false.
        if (buffered_.size() < capacity_) release_writer(lock, true);
        // release_writer may already have unlocked; notify_reader relocks when it needs to.
        notify_reader(lock);
      },
      asio::use_awaitable, std::move(piece));
}

bool BodyPipe::push(std::string_view piece) {
  std::unique_lock lock(mutex_);
  if (reader_closed_) return false;
  // Works like write but never waits, so the buffer may grow past capacity_.
  buffered_.erase(0, read_at_);
  read_at_ = 0;
  buffered_ += piece;
  notify_reader(lock);
  return true;
}

void BodyPipe::finish() {
  std::unique_lock lock(mutex_);
  finished_ = true;
  notify_reader(lock);
}

void BodyPipe::fail() {
  std::unique_lock lock(mutex_);
  failed_ = true;
  notify_reader(lock);
}

std::size_t BodyPipe::read(char* out, std::size_t size, ReadState& state) {
  std::unique_lock lock(mutex_);
  // A failure outranks any bytes still buffered.
  if (failed_) {
    state = ReadState::failed;
    return 0;
  }
  std::size_t available = buffered_.size() - read_at_;
  if (available == 0) {
    state = finished_ ? ReadState::ended : ReadState::empty;
    // Only a read that finds nothing while the body is unfinished arms on_ready.
    reader_waits_ = !finished_;
    return 0;
  }
  std::size_t taken = std::min(size, available);
  std::memcpy(out, buffered_.data() + read_at_, taken);
  read_at_ += taken;
  // Once everything is consumed, the buffer starts over at offset zero.
  if (read_at_ == buffered_.size()) {
    buffered_.clear();
    read_at_ = 0;
  }
  state = ReadState::data;
  // Copied under the lock and called only after the lock is released.
  auto on_taken = on_taken_;
  if (buffered_.size() - read_at_ < capacity_) release_writer(lock, true);
  if (lock.owns_lock()) lock.unlock();
  if (on_taken) on_taken(taken);
  return taken;
}

void BodyPipe::set_on_taken(std::function<void(std::size_t)> on_taken) {
  std::lock_guard lock(mutex_);
  on_taken_ = std::move(on_taken);
}

void BodyPipe::set_on_ready(std::function<void()> on_ready) {
  std::lock_guard lock(mutex_);
  on_ready_ = std::move(on_ready);
}

void BodyPipe::close_reader() {
  std::unique_lock lock(mutex_);
  reader_closed_ = true;
  on_ready_ = nullptr;
  // Unread bytes are reported to on_taken as if they had been taken, so each buffered byte is
  // counted by read or here.
  std::size_t dropped = buffered_.size() - read_at_;
  auto on_taken = std::exchange(on_taken_, nullptr);
  buffered_ = std::string();
  read_at_ = 0;
  release_writer(lock, false);
  if (lock.owns_lock()) lock.unlock();
  if (on_taken && dropped > 0) on_taken(dropped);
}

// Unlocks `lock` when a writer waited.
void BodyPipe::release_writer(std::unique_lock<std::mutex>& lock, bool result) {
  if (!writer_) return;
  // Cleared before the lock is released, so each waiting writer is completed only once.
  auto writer = std::exchange(writer_, nullptr);
  lock.unlock();
  writer(result);
}

// Unlocks `lock`.
void BodyPipe::notify_reader(std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock()) lock.lock();
  std::function<void()> on_ready;
  // Fires at most once per empty read, and never when the reader is not waiting.
  if (reader_waits_ && on_ready_) {
    reader_waits_ = false;
    on_ready = on_ready_;
  }
  lock.unlock();
  if (on_ready) on_ready();
}

}  // namespace velkor::http
