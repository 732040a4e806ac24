#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velkor::relay {

// The message of every "proxy/errors" notice.
inline constexpr const char* STATUS_SOCKET_ERROR_TEXT = "Velkor failed to connect to Quorvix";

// What the relay tells the window: named events with a JSON payload. The program hands them
// to its web views; tests and tools record them. Called from any thread, also while the
// ProxyState lock is held, so an implementation hands the event on without waiting for the
// window's thread.
class WindowNotices {
 public:
  virtual ~WindowNotices() = default;

  virtual void emit(std::string_view name, std::string_view payload_json) = 0;

  // A "proxy/errors" notice with `code` and `message`.
  void emit_error(std::string_view code, std::string message);
};

using SharedWindowNotices = std::shared_ptr<WindowNotices>;

}  // namespace velkor::relay
