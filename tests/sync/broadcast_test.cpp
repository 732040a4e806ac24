/*
 * Tests the broadcast channel, where a sender fans each value out to every receiver. send fails
 * only while no receiver exists, and a receiver sees only the values sent after it subscribed. A
 * receiver that falls more than the capacity behind gets a Lagged error with the number skipped,
 * then resumes at the oldest value kept. Receivers report Closed once every sender is gone and the
 * queue is drained. The asynchronous tests drive recv() on an io_context or a thread pool to check
 * wakeups across threads, cancellation and delivery to many receivers.
 */
#include "sync/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <thread>

namespace velkor::sync {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(Broadcast, SendFailsExactlyWhenNoReceiverExists) {
  auto [tx, first] = make_broadcast<int>();
  EXPECT_TRUE(tx.send(1).has_value());
  { auto dropped = std::move(first); }
  auto failed = tx.send(2);
  ASSERT_FALSE(failed.has_value());
  // With its only receiver dropped the send fails, and a new subscriber taken from the sender
  // makes sends succeed again.
  EXPECT_STREQ(failed.error().text, "channel closed");

  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(late.try_recv().value(), 3);
}

TEST(Broadcast, SubscriberSeesOnlyLaterValuesInOrder) {
  auto [tx, rx] = make_broadcast<std::string>();
  ASSERT_TRUE(tx.send("before").has_value());
  auto later = tx.subscribe();
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(tx.send("b").has_value());
  EXPECT_EQ(later.try_recv().value(), "a");
  EXPECT_EQ(later.try_recv().value(), "b");
  EXPECT_EQ(later.try_recv().error().kind, RecvError::Kind::Empty);
  // rx existed before the first send, so it still holds "before", while later starts after it.
  EXPECT_EQ(rx.try_recv().value(), "before");
}

TEST(Broadcast, ReceiverMoreThanCapacityBehindLosesTheOldest) {
  auto [tx, rx] = make_broadcast<int>();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(rx.try_recv().value(), 0);  // 16 behind is still within capacity

  auto [tx2, rx2] = make_broadcast<int>();
  // 20 values against a capacity of 16 overflow by 4, so the first receive reports skipped == 4
  // and the next one yields 4, the oldest value still kept.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tx2.send(i).has_value());
  auto lag = rx2.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().skipped, 4u);
  EXPECT_EQ(rx2.try_recv().value(), 4);
}

TEST(Broadcast, ClosedOnceEverySenderIsGoneAndDrained) {
  auto [tx, rx] = make_broadcast<int>();
  ASSERT_TRUE(tx.send(7).has_value());
  { auto gone = std::move(tx); }
  // A value sent before the last sender went is still delivered; Closed comes only after it has
  // been read.
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
}

TEST(Broadcast, WaitingReceiverIsWokenFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>();
  std::promise<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto value = co_await rx.recv();
        got.set_value(value ? *value : -1);
      },
      asio::detached);
  // run_one runs the coroutine up to its suspension in recv, so the send below comes from another
  // thread while the receiver waits.
  io.run_one();  // the receiver is now waiting
  std::thread sender([&] { ASSERT_TRUE(tx.send(5).has_value()); });
  sender.join();
  io.run();
  EXPECT_EQ(got.get_future().get(), 5);
}

TEST(Broadcast, CancelledWaitConsumesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>();
  std::optional<RecvError::Kind> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer soon(io, std::chrono::milliseconds(1));
        // Nothing is sent, so the 1 ms timer wins and the || operator cancels recv; the cancelled
        // recv must not have taken a value, so the later 9 is the next one read.
        auto result = co_await (rx.recv() || soon.async_wait(asio::use_awaitable));
        if (result.index() == 0) outcome = RecvError::Kind::Empty;
      },
      asio::detached);
  io.run();
  EXPECT_FALSE(outcome.has_value());  // the timer won, the receive was abandoned
  ASSERT_TRUE(tx.send(9).has_value());
  EXPECT_EQ(rx.try_recv().value(), 9);
}

TEST(Broadcast, ManyThreadsSendingReachEveryReceiverWithoutLossWithinCapacity) {
  constexpr int SENDERS = 4;
  constexpr int PER_SENDER = 4;  // 16 values in all: within capacity, nothing lags
  auto [tx, rx] = make_broadcast<int>();
  auto second = tx.subscribe();
  std::vector<std::thread> threads;
  for (int s = 0; s < SENDERS; ++s)
    threads.emplace_back([&, s, sender = tx] {
      for (int i = 0; i < PER_SENDER; ++i) ASSERT_TRUE(sender.send(s * 100 + i).has_value());
    });
  for (auto& t : threads) t.join();
  for (auto* receiver : {&rx, &second}) {
    int count = 0;
    while (receiver->try_recv()) ++count;
    EXPECT_EQ(count, SENDERS * PER_SENDER);
  }
}

TEST(Broadcast, ReceiversOnAPoolOfThreadsAllGetEveryValue) {
  constexpr int RECEIVERS = 8;
  constexpr int VALUES = 200;
  asio::thread_pool pool(4);
  // A capacity of 256 exceeds the 200 values, so no receiver can lag however slowly its strand
  // runs.
  auto [tx, rx] = make_broadcast<int>(256);
  std::atomic<int> finished{0};
  std::atomic<long> sum{0};
  std::vector<BroadcastReceiver<int>> receivers;
  for (int r = 0; r < RECEIVERS; ++r) receivers.push_back(tx.subscribe());
  for (auto& receiver : receivers)
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < VALUES; ++i) {
            auto value = co_await receiver.recv();
            // An error ends a receiver early, and the total below then comes out short.
            if (!value) break;
            sum += *value;
          }
          ++finished;
        },
        asio::detached);
  for (int i = 1; i <= VALUES; ++i) ASSERT_TRUE(tx.send(i).has_value());
  pool.join();
  EXPECT_EQ(finished.load(), RECEIVERS);
  // Each receiver sums 1..200 = 20100, so the total is 8 × 20100 = 160800.
  EXPECT_EQ(sum.load(), long{RECEIVERS} * VALUES * (VALUES + 1) / 2);
}

}  // namespace
}  // namespace velkor::sync
