#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emitted_event.hpp"
#include "relay/window_notices.hpp"

namespace velkor::testing {

// The window of tests and tools: records every notice in the order it was sent.
class RecordingNotices final : public relay::WindowNotices {
 public:
  void emit(std::string_view name, std::string_view payload_json) override;

  std::vector<EmittedEvent> emitted() const;
  // The notices named `name` among those from index `from` of emitted() on.
  std::vector<EmittedEvent> named_since(std::size_t from, const std::string& name) const;
  // Waits until `name` with `payload` has been recorded, at most `limit`.
  bool wait_for(const std::string& name, const std::string& payload,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until `done` holds for the notices recorded so far, at most `limit`.
  bool wait_until(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<EmittedEvent> emitted_;
};

}  // namespace velkor::testing
