/*
 * Holds the current HTTP time limits in process-wide atomics that start from the defaults, so
 * tests can change them while connections read them.
 */
#include "server/time_limits.hpp"

#include <atomic>

namespace velkor::server {

namespace {

std::atomic<std::chrono::milliseconds::rep> request_head_ms{REQUEST_HEAD_TIME_LIMIT.count()};
std::atomic<std::chrono::milliseconds::rep> idle_connection_ms{IDLE_CONNECTION_TIME_LIMIT.count()};

}  // namespace

// The two limits are loaded separately, so a reader racing set_http_time_limits may see one new
// value beside one old one.
HttpTimeLimits http_time_limits() {
  return {.request_head = std::chrono::milliseconds(request_head_ms.load()),
          .idle_connection = std::chrono::milliseconds(idle_connection_ms.load())};
}

void set_http_time_limits(HttpTimeLimits limits) {
  request_head_ms.store(limits.request_head.count());
  idle_connection_ms.store(limits.idle_connection.count());
}

}  // namespace velkor::server
