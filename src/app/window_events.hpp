#pragma once

#include <string>
#include <string_view>

#include "relay/window_notices.hpp"
#include "shell/app.hpp"

namespace velkor {

// Stores the application handle through which every window event is sent. Once only: a
// second call is a fatal stop.
void store_app_handle(const shell::AppHandle& handle);

// Sends a named event with a JSON payload to every web view. Any thread; returns once the
// shell has the event. A failure of the shell is a fatal stop of the calling thread.
void emit_gui_event(std::string_view name, std::string_view payload_json);

// A "proxy/errors" notice with `code` and `message`.
void emit_gui_error(std::string_view code, std::string message);

// The relay's notices as window events: each one goes through emit_gui_event. One instance
// for the whole process.
relay::SharedWindowNotices gui_window_notices();

}  // namespace velkor
