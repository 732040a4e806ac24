/*
 * Records notices from any thread. emit appends under a mutex and wakes the condition variable;
 * readers copy or scan the list under the same mutex, and waiters re-check their condition on each
 * new notice until a time limit.
 */
#include "recording_notices.hpp"

#include <algorithm>

namespace velkor::testing {

void RecordingNotices::emit(std::string_view name, std::string_view payload_json) {
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(name), std::string(payload_json)});
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once.
  recorded_.notify_all();
}

std::vector<EmittedEvent> RecordingNotices::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<EmittedEvent> RecordingNotices::named_since(std::size_t from,
                                                        const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> found;
  for (std::size_t i = from; i < emitted_.size(); ++i)
    if (emitted_[i].name == name) found.push_back(emitted_[i]);
  return found;
}

bool RecordingNotices::wait_for(const std::string& name, const std::string& payload,
                                std::chrono::milliseconds limit) const {
  const EmittedEvent wanted{name, payload};
  return wait_until(
      [&](const std::vector<EmittedEvent>& emitted) {
        return std::find(emitted.begin(), emitted.end(), wanted) != emitted.end();
      },
      limit);
}

bool RecordingNotices::wait_until(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // done is checked before the first wait and after each wake, with mutex_ held, so it must not
  // call this object's other methods; false means the limit passed first.
  return recorded_.wait_for(lock, limit, [&] { return done(emitted_); });
}

}  // namespace velkor::testing
