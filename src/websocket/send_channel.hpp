#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::websocket {

// Why a value did not go into the queue.
enum class ChannelError {
  Closed,     // the receiver is gone; the value is dropped
  Cancelled,  // the waiting coroutine was cancelled; the value is dropped
};

inline constexpr const char* CHANNEL_CLOSED_TEXT = "channel closed";

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

// One coroutine waiting on the queue: a timer that never expires, cancelled through a post
// to the waiter's own executor, so that a wake-up from another strand is safe.
struct ChannelWaiter {
  explicit ChannelWaiter(const boost::asio::any_io_executor& executor) : timer(executor) {
    timer.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::steady_timer timer;
};

inline void wake(std::vector<std::shared_ptr<ChannelWaiter>>& waiters) {
  for (auto& waiter : waiters)
    boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  waiters.clear();
}

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t room) : capacity(room) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<ChannelWaiter>> room_waiters;
  std::vector<std::shared_ptr<ChannelWaiter>> value_waiters;
};

// Removes a waiter that was not woken, whatever way the wait ends (a cancelled coroutine
// may throw out of its next suspension).
template <class T>
class WaiterRegistration {
 public:
  WaiterRegistration(ChannelCore<T>& core, std::vector<std::shared_ptr<ChannelWaiter>>& list,
                     std::shared_ptr<ChannelWaiter> waiter)
      : core_(core), list_(list), waiter_(std::move(waiter)) {}
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;
  ~WaiterRegistration() {
    std::lock_guard lock(core_.mutex);
    std::erase(list_, waiter_);
  }
  ChannelWaiter& waiter() { return *waiter_; }

 private:
  ChannelCore<T>& core_;
  std::vector<std::shared_ptr<ChannelWaiter>>& list_;
  std::shared_ptr<ChannelWaiter> waiter_;
};

inline boost::asio::awaitable<bool> wait_was_cancelled(ChannelWaiter& waiter) {
  co_await waiter.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace detail

// A bounded queue with many senders and one receiver, usable from any thread. A sender
// that finds it full waits for room; once the receiver is gone every send fails with
// Closed. Waiting in either direction can be cancelled without losing or duplicating a
// value: a cancelled wait consumes nothing.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_send_channel(std::size_t capacity);

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : core_(other.core_) { add_sender(); }
  ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    // The last sender gone: a waiting receiver learns that nothing more will come.
    if (--core_->senders == 0) detail::wake(core_->value_waiters);
  }

  // Queues `value`, waiting for room when the queue is full.
  boost::asio::awaitable<std::expected<void, ChannelError>> send(T value) const {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<detail::ChannelWaiter>(executor);
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) co_return std::unexpected(ChannelError::Closed);
        if (core_->queue.size() < core_->capacity) {
          push_locked(std::move(value));
          co_return std::expected<void, ChannelError>{};
        }
        core_->room_waiters.push_back(waiter);
      }
      detail::WaiterRegistration<T> registration(*core_, core_->room_waiters, waiter);
      if (co_await detail::wait_was_cancelled(*waiter))
        co_return std::unexpected(ChannelError::Cancelled);
    }
  }

  // Queues `value` when there is room now: true when queued, false when the queue is full
  // (the value is left as it was), Closed when the receiver is gone.
  std::expected<bool, ChannelError> try_send(T& value) const {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return std::unexpected(ChannelError::Closed);
    if (core_->queue.size() >= core_->capacity) return false;
    push_locked(std::move(value));
    return true;
  }

  // Returns once the queue has room or is closed, or when the wait is cancelled. Consumes
  // nothing, so it can lose a race without harm.
  boost::asio::awaitable<void> wait_for_room() const {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<detail::ChannelWaiter>(executor);
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive || core_->queue.size() < core_->capacity) co_return;
      core_->room_waiters.push_back(waiter);
    }
    detail::WaiterRegistration<T> registration(*core_, core_->room_waiters, waiter);
    co_await detail::wait_was_cancelled(*waiter);
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_send_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    add_sender();
  }
  void add_sender() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void push_locked(T value) const {
    core_->queue.push_back(std::move(value));
    detail::wake(core_->value_waiters);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  ~ChannelReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    // Closed for the senders: waiting ones fail at once, later ones too.
    core_->receiver_alive = false;
    core_->queue.clear();
    detail::wake(core_->room_waiters);
  }

  // The next value, waiting for one. None when every sender is gone and the queue is
  // empty, or when the wait was cancelled (nothing is consumed then).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<detail::ChannelWaiter>(executor);
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->queue.empty()) {
          std::optional<T> value(std::move(core_->queue.front()));
          core_->queue.pop_front();
          detail::wake(core_->room_waiters);
          co_return value;
        }
        if (core_->senders == 0) co_return std::nullopt;
        core_->value_waiters.push_back(waiter);
      }
      detail::WaiterRegistration<T> registration(*core_, core_->value_waiters, waiter);
      if (co_await detail::wait_was_cancelled(*waiter)) co_return std::nullopt;
    }
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_send_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_send_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace velkor::websocket
