#include "app/window_events.hpp"

#include <atomic>

#include "sync/fatal_stop.hpp"
#include "sync/guarded.hpp"

namespace velkor {

namespace {

using GuardedAppHandle = sync::Guarded<shell::AppHandle>;

// Set once by setup_app and never cleared; deliberately leaked, since window events may be
// sent from worker threads until the very end of the process.
std::atomic<GuardedAppHandle*> APP_HANDLE{nullptr};

class GuiWindowNotices final : public relay::WindowNotices {
 public:
  void emit(std::string_view name, std::string_view payload_json) override {
    emit_gui_event(name, payload_json);
  }
};

}  // namespace

void store_app_handle(const shell::AppHandle& handle) {
  auto* slot = new GuardedAppHandle(handle);
  GuardedAppHandle* empty = nullptr;
  if (!APP_HANDLE.compare_exchange_strong(empty, slot)) {
    delete slot;
    sync::fatal_stop("should never fail");
  }
}

void emit_gui_event(std::string_view name, std::string_view payload_json) {
  GuardedAppHandle* slot = APP_HANDLE.load();
  if (slot == nullptr)
    sync::fatal_stop("should never fail because it's never called with an uninitialized app");
  auto handle = slot->lock();
  if (auto sent = handle->emit(name, payload_json); !sent)
    sync::fatal_stop("Event failed to be emitted: " + sent.error());  // poisons APP_HANDLE
}

void emit_gui_error(std::string_view code, std::string message) {
  gui_window_notices()->emit_error(code, std::move(message));
}

relay::SharedWindowNotices gui_window_notices() {
  // Deliberately leaked with APP_HANDLE: tasks may send notices until the process ends.
  static auto* notices = new relay::SharedWindowNotices(std::make_shared<GuiWindowNotices>());
  return *notices;
}

}  // namespace velkor
