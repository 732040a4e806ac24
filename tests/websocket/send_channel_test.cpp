// The bounded queue between a status socket's loops: waiting for room, closing, and
// cancellation that neither loses nor duplicates a value.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "websocket/send_channel.hpp"

namespace velkor::websocket {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(SendChannel, SenderWaitsForRoomAndValuesKeepTheirOrder) {
  asio::io_context io;
  // The channel holds at most two values, so the third send has to wait until the receiver takes
  // one.
  auto [tx, rx] = make_send_channel<int>(2);
  std::vector<int> sent_before_any_receive;
  std::vector<int> received;
  bool third_queued = false;

  asio::co_spawn(
      io,
      [&, tx = tx]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          EXPECT_TRUE(co_await tx.send(i));
          if (i == 2) third_queued = true;
        }
      },
      asio::detached);
  io.run_one();  // the sender queues two values and waits with the third
  // Polling runs the sender until it blocks on the third value without blocking the test, so
  // third_queued still being false shows that the capacity of two holds.
  io.poll();
  EXPECT_FALSE(third_queued);

  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) received.push_back(*co_await rx.recv());
      },
      asio::detached);
  // The receiver takes exactly three values because the outer tx copy stays alive, so the channel
  // never closes and a fourth recv would wait forever.
  io.run();
  EXPECT_TRUE(third_queued);
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2}));
}

TEST(SendChannel, ClosedOnceTheReceiverIsGoneEvenForAWaitingSender) {
  asio::io_context io;
  auto [tx, rx] = make_send_channel<int>(1);
  std::vector<std::expected<void, ChannelError>> outcomes;
  // Holding the receiver in a unique_ptr lets the test destroy it while the sender is still
  // waiting for room.
  auto receiver = std::make_unique<ChannelReceiver<int>>(std::move(rx));

  asio::co_spawn(
      io,
      [&, tx = tx]() -> asio::awaitable<void> {
        outcomes.push_back(co_await tx.send(1));
        outcomes.push_back(co_await tx.send(2));  // waits: full
        outcomes.push_back(co_await tx.send(3));
      },
      asio::detached);
  // With capacity 1, send(1) fills the channel and send(2) blocks.
  io.poll();
  ASSERT_EQ(outcomes.size(), 1u);
  // Dropping the receiver wakes the waiting send(2) with Closed, and send(3) then fails at once.
  receiver.reset();
  io.run();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[1].error(), ChannelError::Closed);
  EXPECT_EQ(outcomes[2].error(), ChannelError::Closed);
  int value = 4;
  // Even without a coroutine, try_send reports Closed directly once the receiver is gone.
  EXPECT_EQ(tx.try_send(value).error(), ChannelError::Closed);
}

TEST(SendChannel, ReceiverEndsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_send_channel<int>(4);
  std::vector<std::optional<int>> received;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        received.push_back(co_await rx.recv());
        received.push_back(co_await rx.recv());
      },
      asio::detached);
  int value = 7;
  // The value 7 fits in the capacity of 4 without any waiting.
  ASSERT_TRUE(*tx.try_send(value));
  // Polling delivers 7 and leaves the coroutine waiting on its second recv.
  io.poll();
  { auto gone = std::move(tx); }
  // Moving tx into the scoped local dropped the last sender, so the pending recv yields nullopt
  // instead of hanging.
  io.run();
  EXPECT_EQ(received, (std::vector<std::optional<int>>{7, std::nullopt}));
}

// A receive that loses a race to a timer consumes nothing; the value waits for the next
// receive. The same for a sender waiting for room: its value never arrives.
TEST(SendChannel, CancelledWaitsConsumeNothing) {
  asio::io_context io;
  auto [tx, rx] = make_send_channel<int>(1);
  std::vector<int> received;

  asio::co_spawn(
      io,
      [&, tx = tx, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        asio::steady_timer soon(io, std::chrono::milliseconds(1));
        // The || operator returns a variant of the two results, and index 1 means the timer won
        // over the empty channel.
        auto first = co_await (rx.recv() || soon.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);

        int queued = 1;
        // This try_send fills the single slot, so the send(2) below must wait and then loses to
        // its timer.
        EXPECT_TRUE(*tx.try_send(queued));
        asio::steady_timer later(io, std::chrono::milliseconds(1));
        auto second = co_await (tx.send(2) || later.async_wait(asio::use_awaitable));
        EXPECT_EQ(second.index(), 1u);

        // This recv gets 1, and the cancelled 2 was never queued.
        received.push_back(*co_await rx.recv());
        int third = 3;
        // Receiving 1 freed the slot, so 3 queues without waiting.
        EXPECT_TRUE(*tx.try_send(third));
        received.push_back(*co_await rx.recv());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(received, (std::vector<int>{1, 3}));
}

// Senders on other threads and strands, one receiver: every value arrives exactly once.
TEST(SendChannel, ManySendersOnOtherThreads) {
  asio::io_context io;
  // Sixteen slots against 6000 values keeps the senders waiting for room again and again.
  auto [tx, rx] = make_send_channel<int>(16);
  constexpr int SENDERS = 3;
  constexpr int EACH = 2000;
  long long sum = 0;
  int count = 0;
  for (int s = 0; s < SENDERS; ++s)
    asio::co_spawn(
        asio::make_strand(io),
        [tx = tx, s]() -> asio::awaitable<void> {
          for (int i = 0; i < EACH; ++i) EXPECT_TRUE(co_await tx.send(s * EACH + i));
        },
        asio::detached);
  { auto gone = std::move(tx); }
  // The loop ends only after every sender coroutine finishes and drops its copy of tx.
  asio::co_spawn(
      asio::make_strand(io),
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto value = co_await rx.recv()) {
          sum += *value;
          ++count;
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  // Four threads run the same io_context, while sum and count are touched only by the receiver on
  // its own strand.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  constexpr long long TOTAL = SENDERS * EACH;
  EXPECT_EQ(count, TOTAL);
  // The values 0 to 5999, each taken once, give 6000 × 5999 / 2 = 17,997,000.
  EXPECT_EQ(sum, TOTAL * (TOTAL - 1) / 2);
}

}  // namespace
}  // namespace velkor::websocket
