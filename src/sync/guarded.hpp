#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "sync/fatal_stop.hpp"

namespace velkor::sync {

// A value behind a mutex that is poisoned when a thread or task unwinds while holding it
// (a fatal stop in the middle of a change). Every later lock is a fatal stop itself,
// since the value may be half changed.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      // Throwing here releases the mutex through lock_ and leaves the value untouched.
      if (owner_->poisoned_.load(std::memory_order_acquire)) fatal_stop(LOCK_POISONED);
    }

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Throws FatalStop("Lock acquiring should never fail") when the value is poisoned.
  Lock lock() { return Lock(*this); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace velkor::sync
