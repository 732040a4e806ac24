/*
 * Keeps every listener in one mutex-guarded vector and scans the whole vector on each call. Event
 * ids come from a single counter that starts at 1 and is shared by all windows. The counter is not
 * reset when listeners are removed.
 */
#include "shell/event_listeners.hpp"

#include <algorithm>

namespace velkor::shell {

std::uint32_t EventListeners::listen(std::string_view window_label, std::string_view event,
                                     std::uint32_t callback) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_event_id_++;
  listeners_.push_back({std::string(window_label), std::string(event), {id, callback}});
  return id;
}

void EventListeners::unlisten(std::string_view window_label, std::string_view event,
                              std::uint32_t event_id) {
  std::lock_guard lock(mutex_);
  // All three values must match, so an id given with another window or event removes nothing.
  std::erase_if(listeners_, [&](const Listener& listener) {
    return listener.target.event_id == event_id && listener.event == event &&
           listener.window_label == window_label;
  });
}

std::vector<ListenerTarget> EventListeners::targets(std::string_view window_label,
                                                    std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<ListenerTarget> found;
  // Targets come back in the order they were registered.
  for (const auto& listener : listeners_)
    if (listener.window_label == window_label && listener.event == event)
      found.push_back(listener.target);
  return found;
}

void EventListeners::forget_window(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_,
                [&](const Listener& listener) { return listener.window_label == window_label; });
}

}  // namespace velkor::shell
