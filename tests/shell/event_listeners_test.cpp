/*
 * Tests the listener table: each listen returns a new id and records a callback under a window and
 * an event name. targets returns the callbacks for one window and event in the order they were
 * added, and unlisten and forget_window remove entries.
 */
#include "shell/event_listeners.hpp"

#include <gtest/gtest.h>

namespace velkor::shell {
namespace {

// Keeps only the callback numbers, so lists compare by value and in order.
std::vector<std::uint32_t> callbacks(const std::vector<ListenerTarget>& targets) {
  std::vector<std::uint32_t> out;
  for (const auto& target : targets) out.push_back(target.callback);
  return out;
}

// Listeners in another window or on another event never show up in targets, and an event with no
// listeners gives an empty list.
TEST(EventListeners, EachListenerHasItsOwnIdAndHearsOnlyItsEventInItsWindow) {
  EventListeners listeners;
  auto a = listeners.listen("main", "proxy/status", 7);
  auto b = listeners.listen("main", "proxy/status", 8);
  auto c = listeners.listen("main", "proxy/ip", 9);
  auto d = listeners.listen("other", "proxy/status", 10);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(c, d);
  EXPECT_EQ(callbacks(listeners.targets("main", "proxy/status")),
            (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(listeners.targets("main", "proxy/status")[0].event_id, a);
  EXPECT_EQ(callbacks(listeners.targets("main", "proxy/ip")), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(listeners.targets("main", "server/status").empty());
}

// An unlisten with the wrong event, the wrong window or an unknown id changes nothing; all three
// must match to remove a listener.
TEST(EventListeners, UnlistenNeedsTheRightEventAndWindow) {
  EventListeners listeners;
  auto a = listeners.listen("main", "proxy/status", 7);
  listeners.unlisten("main", "proxy/ip", a);
  listeners.unlisten("other", "proxy/status", a);
  listeners.unlisten("main", "proxy/status", a + 100);
  EXPECT_EQ(listeners.targets("main", "proxy/status").size(), 1u);
  listeners.unlisten("main", "proxy/status", a);
  EXPECT_TRUE(listeners.targets("main", "proxy/status").empty());
}

TEST(EventListeners, ANewPageForgetsTheOldPagesListeners) {
  EventListeners listeners;
  listeners.listen("main", "proxy/status", 1);
  listeners.listen("other", "proxy/status", 2);
  listeners.forget_window("main");
  EXPECT_TRUE(listeners.targets("main", "proxy/status").empty());
  EXPECT_EQ(listeners.targets("other", "proxy/status").size(), 1u);
  // Ids are never reused, so a late unlisten of the old page cannot end a new listener.
  auto fresh = listeners.listen("main", "proxy/status", 1);
  // The old page's ids were 1 and 2, so a fresh id above 2 shows that ids are not counted again
  // from the start.
  EXPECT_GT(fresh, 2u);
}

}  // namespace
}  // namespace velkor::shell
