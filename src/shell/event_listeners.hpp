#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"

namespace velkor::shell {

// The page callbacks that listen to events, per window. Any thread.
class EventListeners {
 public:
  // Returns the new listener's event id, unique in the application.
  std::uint32_t listen(std::string_view window_label, std::string_view event,
                       std::uint32_t callback);
  // Ends the listener `event_id` of `event`; an unknown one is ignored.
  void unlisten(std::string_view window_label, std::string_view event, std::uint32_t event_id);
  std::vector<ListenerTarget> targets(std::string_view window_label, std::string_view event) const;
  // The window's page was replaced: its callbacks are gone with it.
  void forget_window(std::string_view window_label);

 private:
  struct Listener {
    std::string window_label;
    std::string event;
    ListenerTarget target;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_event_id_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace velkor::shell
