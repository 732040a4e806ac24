#pragma once

#include <webkit2/webkit2.h>

#include "context/app_context.hpp"

namespace velkor::shell::gtk {

// Serves the embedded page at the app origin (velkor://localhost/…). `context` must
// outlive `web_context`.
void register_app_scheme(WebKitWebContext* web_context, const context::AppContext& context);

}  // namespace velkor::shell::gtk
