/*
 * Holds the one process-wide application handle, sends window events through it, and applies the
 * two relay state changes with all their notifications. The handle is installed once by
 * store_app_handle and read by emit_gui_event, which locks it for each emit, so events from
 * different threads go out one at a time.
 */
#include "events_gui.hpp"

#include <atomic>
#include <cstdio>

#include "events/event_writer.hpp"
#include "events/send_event.hpp"
#include "sync/fatal_stop.hpp"
#include "sync/guarded.hpp"

namespace velkor {

namespace {

using GuardedAppHandle = sync::Guarded<shell::AppHandle>;

// Set once by setup_app and never cleared; deliberately leaked, since window events may be
// sent from worker threads until the very end of the process.
std::atomic<GuardedAppHandle*> APP_HANDLE{nullptr};

void send_shutdown_signal(ProxyState& state, const char* line_without_error) {
  // A failed shutdown request is only written to standard error; the state change still stands.
  if (!state.shutdown_tx.send(ShutdownSignal{}))
    std::fprintf(stderr, "%s%s\n", line_without_error, sync::SendError::text);
}

}  // namespace

void store_app_handle(const shell::AppHandle& handle) {
  auto* slot = new GuardedAppHandle(handle);
  GuardedAppHandle* empty = nullptr;
  // Succeeds only while the slot is still nullptr, so the first stored handle is never replaced;
  // the later copy is freed before the stop.
  if (!APP_HANDLE.compare_exchange_strong(empty, slot)) {
    delete slot;
    sync::fatal_stop("should never fail");
  }
}

void emit_gui_event(std::string_view name, std::string_view payload_json) {
  GuardedAppHandle* slot = APP_HANDLE.load();
  if (slot == nullptr)
    sync::fatal_stop("should never fail because it's never called with an uninitialized app");
  // The lock is held across the emit, so concurrent emits are serialized.
  auto handle = slot->lock();
  if (auto sent = handle->emit(name, payload_json); !sent)
    sync::fatal_stop("Event failed to be emitted: " + sent.error());  // poisons APP_HANDLE
}

void emit_gui_error(std::string_view code, std::string message) {
  events::ErrorMessage error{std::string(code), std::move(message)};
  // Uses the same payload writer as the payload of an "error" event.
  emit_gui_event("proxy/errors", events::to_json(error));
}

void set_proxy_status(ProxyState& locked_state, bool status) {
  // The field changes first, then the status WebSocket, the window and finally the shutdown
  // request are notified in that order.
  locked_state.active = status;
  events::send_event_to_ws(locked_state.events_tx, events::Event::status(status));
  emit_gui_event("proxy/status", events::to_json(events::StatusEvent{status}));
  send_shutdown_signal(locked_state,
                       "Error while requesting to shutdown websockets. Probably no client is "
                       "connected to a robot. Error: ");
}

void set_robot_ip(ProxyState& locked_state, std::optional<net::IpAddress> ip) {
  // Unlike a status change, this sends no WebSocket event: only the window notice and the shutdown
  // request.
  locked_state.robot_ip = ip;
  emit_gui_event("proxy/ip", events::to_json(events::IpEvent{ip}));
  send_shutdown_signal(locked_state,
                       "Error while requesting to shutdown websockets. Probably no client is "
                       "connected. Error: ");
}

}  // namespace velkor
