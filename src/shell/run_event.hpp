#pragma once

#include <string>
#include <variant>

namespace velkor::shell {

// Handed with a window's close request; the callback may keep the window open.
class CloseRequestApi {
 public:
  void prevent_close() { prevented_ = true; }
  bool is_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

namespace window_event {
struct CloseRequested {
  CloseRequestApi* api;
};
struct Destroyed {};
struct Focused {
  bool focused;
};
struct Resized {
  int width;
  int height;
};
struct Moved {
  int x;
  int y;
};
}  // namespace window_event

struct WindowEvent {
  std::string label;
  std::variant<window_event::CloseRequested, window_event::Destroyed, window_event::Focused,
               window_event::Resized, window_event::Moved>
      event;
};

namespace run_event {
// The event loop has started and the setup hook has run.
struct Ready {};
// The application was asked to exit with `code` (never cancelled).
struct ExitRequested {
  int code;
};
// The last event before the process ends.
struct Exit {};
}  // namespace run_event

// Every event of the shell's event loop, handed to the run callback on the main thread.
using RunEvent =
    std::variant<run_event::Ready, WindowEvent, run_event::ExitRequested, run_event::Exit>;

}  // namespace velkor::shell
