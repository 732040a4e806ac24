/*
 * Checks send_event_to_ws on a broadcast channel. When no receiver is left, each send writes one
 * stderr line that holds the event in debug form and "channel closed". When receivers exist, each
 * one gets a copy and nothing is written.
 */
#include "events/send_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::events {
namespace {

TEST(SendEventToWs, WithoutReceiverWritesOneLinePerEvent) {
  // Moving rx into the inner block drops the only receiver before any send takes place.
  auto [tx, rx] = sync::make_broadcast<Event>();
  { auto closed = std::move(rx); }

  testing::internal::CaptureStderr();
  send_event_to_ws(tx, Event::status(true));
  send_event_to_ws(tx, Event::error("no-ip-http", "m"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error while sending event to ws. Probably no quorvix client is connected. Event: "
            "Status(EventContent { action: Set, payload: StatusEvent { status: true } }), "
            "Error: channel closed\n"
            "Error while sending event to ws. Probably no quorvix client is connected. Event: "
            "Error(EventContent { action: Raise, payload: ErrorMessage { error_code: "
            "\"no-ip-http\", error_message: \"m\", payload: () } }), Error: channel closed\n");
}

TEST(SendEventToWs, EveryReceiverGetsTheEventAndNothingIsWritten) {
  auto [tx, first] = sync::make_broadcast<Event>();
  // A second receiver, which shows that one send reaches every subscriber.
  auto second = tx.subscribe();

  testing::internal::CaptureStderr();
  send_event_to_ws(tx, Event::ip(net::parse_ip("::1")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(first.try_recv().value(), Event::ip(net::parse_ip("::1")));
  EXPECT_EQ(second.try_recv().value(), Event::ip(net::parse_ip("::1")));
}

}  // namespace
}  // namespace velkor::events
