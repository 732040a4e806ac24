#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::sync {

inline constexpr std::size_t CHANNEL_CAPACITY = 16;

// The only way a send fails: nobody listens.
struct SendError {
  static constexpr const char* text = "channel closed";
};

struct RecvError {
  enum class Kind { Empty, Lagged, Closed, Cancelled };
  Kind kind;
  std::uint64_t skipped = 0;  // for Lagged: how many values were lost
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// One receiver waiting for a value: a timer that never expires on the receiver's own
// executor, cancelled through a post to that executor when a value arrives.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {
    timer.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::steady_timer timer;
};

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<std::shared_ptr<const T>> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  std::size_t senders = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;

  std::uint64_t oldest_seq() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }

  // Called with the mutex held.
  void wake_all() {
    for (auto& waiter : waiters)
      boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    waiters.clear();
  }
};

}  // namespace detail

// A channel whose every value reaches every receiver that exists when it is sent.
// Sending never waits: the channel keeps the last `capacity` values, and a receiver that
// falls further behind loses the oldest and is told so. Safe to use from any thread.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(
    std::size_t capacity = CHANNEL_CAPACITY);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) { add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    // The last sender gone: waiting receivers learn that the channel is closed.
    if (--core_->senders == 0) core_->wake_all();
  }

  // Fails exactly when no receiver exists; the value is then dropped.
  std::expected<void, SendError> send(T value) const {
    auto shared = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(core_->mutex);
    if (core_->receivers == 0) return std::unexpected(SendError{});
    core_->ring[core_->next_seq % core_->ring.size()] = std::move(shared);
    ++core_->next_seq;
    core_->wake_all();
    return {};
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    add_sender();
  }
  void add_sender() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    release();
    core_ = std::move(other.core_);
    cursor_ = other.cursor_;
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value without waiting: Empty when there is none yet.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // The next value, waiting for one. Must run on a strand or a single-threaded executor
  // (the wake-up is posted to it). When the waiting coroutine is cancelled, it returns
  // Cancelled and consumes nothing.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(core_->mutex);
        auto taken = take_locked();
        if (taken || taken.error().kind != RecvError::Kind::Empty) co_return taken;
        waiter = std::make_shared<detail::Waiter>(executor);
        core_->waiters.push_back(waiter);
      }
      co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        forget(waiter);
        co_return std::unexpected(RecvError{RecvError::Kind::Cancelled});
      }
    }
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    cursor_ = core_->next_seq;
  }

  std::expected<T, RecvError> take_locked() {
    auto& core = *core_;
    if (cursor_ < core.oldest_seq()) {
      auto skipped = core.oldest_seq() - cursor_;
      cursor_ = core.oldest_seq();
      return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (cursor_ < core.next_seq) return T(*core.ring[cursor_++ % core.ring.size()]);
    if (core.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }

  void forget(const std::shared_ptr<detail::Waiter>& waiter) {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->waiters, waiter);
  }

  void release() {
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->mutex);
    --core->receivers;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t cursor_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  return {BroadcastSender<T>(core), BroadcastReceiver<T>(core)};
}

}  // namespace velkor::sync
