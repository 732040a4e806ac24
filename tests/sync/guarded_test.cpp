/*
 * Tests the poisoning rule of Guarded. A FatalStop thrown while a lock is held marks the value
 * poisoned, and every later lock() then throws FatalStop itself. A stop thrown after the lock is
 * released leaves it unpoisoned, and so does a lock that is taken and released while the stack is
 * unwinding.
 */
#include "sync/guarded.hpp"

#include <gtest/gtest.h>

namespace velkor::sync {
namespace {

TEST(Guarded, LockGivesTheValue) {
  Guarded<int> value(41);
  ++*value.lock();
  EXPECT_EQ(*value.lock(), 42);
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, FatalStopWhileHoldingPoisonsEveryLaterLock) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto lock = value.lock();
        *lock = 2;
        fatal_stop("half way through");
      },
      FatalStop);
  ASSERT_TRUE(value.is_poisoned());
  try {
    value.lock();
    FAIL() << "a poisoned lock was acquired";
  } catch (const FatalStop& stop) {
    EXPECT_STREQ(stop.what(), "Lock acquiring should never fail");
  }
}

TEST(Guarded, ExceptionThrownAfterReleaseDoesNotPoison) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        { auto lock = value.lock(); }
        fatal_stop("after the lock");
      },
      FatalStop);
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, LockTakenDuringUnwindingAndReleasedCleanlyDoesNotPoison) {
  Guarded<int> value(1);
  struct TouchOnUnwind {
    Guarded<int>& value;
    // This lock is taken and released inside a destructor that the unwinding runs, so it was not
    // held when the stop was thrown.
    ~TouchOnUnwind() { *value.lock() = 3; }
  };
  EXPECT_THROW(
      {
        TouchOnUnwind touch{value};
        fatal_stop("unwinding");
      },
      FatalStop);
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 3);
}

}  // namespace
}  // namespace velkor::sync
