// The baseline for the start-up benchmark: a bare GTK + WebKitGTK window, 800 × 600, titled
// "bare-window", that loads a one-file page with the control page's gold background, a card
// of its colour in the middle and a dark blue block where the control page shows its active
// switch button, and nothing else. Ends by itself after SECONDS.
//
//   bare_window SECONDS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title>
<style>
  html, body { margin: 0; height: 100%; background: #ecb966; }
  body { display: flex; align-items: center; justify-content: center; }
  .card { width: 26rem; height: 24rem; background: #fbfaf8; border-radius: 1rem; }
  .switch { position: absolute; left: 404px; top: 398px; width: 160px; height: 44px;
            background: #0d47a1; border-radius: 0.4rem; }
</style></head>
<body><div class="card"></div><div class="switch"></div></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-window");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
  gtk_widget_show_all(window);
  g_timeout_add_seconds(
      static_cast<guint>(std::atoi(argv[1])),
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
