#include "shell/gtk/main_loop.hpp"

#include <glib.h>

#include "sync/fatal_stop.hpp"

namespace velkor::shell::gtk {

void post_to_main(std::function<void()> task) {
  using Task = std::function<void()>;
  // g_idle_add is safe from any thread and wakes the main context up.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        sync::run_or_exit_fatally([&] { (*static_cast<Task*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace velkor::shell::gtk
