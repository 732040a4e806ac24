#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "shell/backend.hpp"

namespace velkor::shell::gtk {

// One event waiting for delivery to the page.
struct PendingEvent {
  std::string name;
  std::string payload_json;
};

// A native window with one web view showing the app origin. Main thread only.
class WebWindow {
 public:
  // `hooks` must outlive the window (it is kept by reference). `on_destroyed` runs once the
  // native window is gone.
  WebWindow(const context::WindowSpec& window_spec, const context::Image& icon,
            WebKitWebContext* web_context, const std::vector<Plugin>& plugins, BackendHooks& hooks,
            std::function<void(WebWindow&)> on_destroyed);
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  bool is_open() const { return window_ != nullptr; }

  // Hands `events` to the page callbacks that listen to them, in one script evaluation.
  void deliver(const std::vector<PendingEvent>& events);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);

  void add_page_scripts(WebKitUserContentManager* content, const std::vector<Plugin>& plugins);
  void send_run_event(RunEvent event);

  std::string label_;
  BackendHooks& hooks_;
  std::function<void(WebWindow&)> on_destroyed_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int x_ = -1, y_ = -1, width_ = -1, height_ = -1;
};

}  // namespace velkor::shell::gtk
