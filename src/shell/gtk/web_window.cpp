#include "shell/gtk/web_window.hpp"

#include <boost/json.hpp>
#include <expected>
#include <memory>

#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_scripts.hpp"

namespace velkor::shell::gtk {

namespace json = boost::json;

namespace {

std::string json_text(std::string_view text) {
  return json::serialize(json::string(text));
}

// The shell's reply slot for one command, kept until the answer is sent.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* script_context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(script_context);
  }
};

// Any thread. Sends the answer as the JSON text {"ok":true,"value":…} or
// {"ok":false,"error":…}; the bridge reads it in the page.
InvokeResolver::Respond reply_sender(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* slot = new PendingReply{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // WebKit objects are released on the main thread only.
  auto pending = std::shared_ptr<PendingReply>(
      slot, [](PendingReply* done) { post_to_main([done] { delete done; }); });
  return [pending](bool ok, std::string json_value) {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + json_value + "}"
                              : "{\"ok\":false,\"error\":" + json_value + "}";
    post_to_main([pending, envelope = std::move(envelope)] {
      JSCValue* answer = jsc_value_new_string(pending->script_context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
    });
  };
}

// The bridge world posts {cmd, args, origin}; anything else is refused.
std::expected<InvokeMessage, std::string> read_command_message(JSCValue* message) {
  char* text = jsc_value_to_json(message, 0);
  if (!text) return std::unexpected("invalid command message");
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  g_free(text);
  if (error || !value.is_object()) return std::unexpected("invalid command message");
  const auto& fields = value.get_object();
  const auto* cmd = fields.if_contains("cmd");
  const auto* args = fields.if_contains("args");
  const auto* origin = fields.if_contains("origin");
  if (!cmd || !cmd->is_string() || !origin || !origin->is_string())
    return std::unexpected("invalid command message");
  InvokeMessage invoke;
  invoke.command = std::string(cmd->get_string());
  invoke.origin = std::string(origin->get_string());
  if (args && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invalid command message");
    invoke.args_json = json::serialize(*args);
  }
  return invoke;
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void apply_window_settings(GtkWindow* window, const context::WindowSpec& window_spec) {
  gtk_window_set_title(window, window_spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(window_spec.width),
                              static_cast<int>(window_spec.height));
  gtk_window_set_resizable(window, window_spec.resizable);
  gtk_window_set_decorated(window, window_spec.decorations);
  gtk_window_set_deletable(window, window_spec.closable);
  gtk_window_set_skip_taskbar_hint(window, window_spec.skip_taskbar);
  gtk_window_set_keep_above(window, window_spec.always_on_top);
  gtk_window_set_accept_focus(window, window_spec.focus);
  if (window_spec.maximized) gtk_window_maximize(window);
  if (window_spec.fullscreen) gtk_window_fullscreen(window);
}

// Paints the window and the web view in `colour` ("#RRGGBB") until the page draws, so that
// the first frames show the page's background instead of the toolkit's grey and WebKit's
// white. An unreadable colour leaves the defaults.
void set_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* style = gtk_css_provider_new();
  std::string css = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(style, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
  // The native window gets the colour as well, so that the display server fills it when
  // it is mapped, before the toolkit draws its first frame.
  auto* kept = new GdkRGBA(rgba);
  g_signal_connect_data(
      window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer colour) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gtk_widget_get_window(widget),
                                       static_cast<GdkRGBA*>(colour));
        G_GNUC_END_IGNORE_DEPRECATIONS
      }),
      kept, [](gpointer colour, GClosure*) { delete static_cast<GdkRGBA*>(colour); },
      GConnectFlags{});
}

// `icon` lives in the program's read-only data, so the picture refers to it in place.
void set_icon(GtkWindow* window, const context::Image& icon) {
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0) return;
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(window, picture);
  g_object_unref(picture);
}

}  // namespace

WebWindow::WebWindow(const context::WindowSpec& window_spec, const context::Image& icon,
                     WebKitWebContext* web_context, const std::vector<Plugin>& plugins,
                     BackendHooks& hooks, std::function<void(WebWindow&)> on_destroyed)
    : label_(window_spec.label), hooks_(hooks), on_destroyed_(std::move(on_destroyed)) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, COMMAND_HANDLER,
                                                                         BRIDGE_WORLD);
  std::string signal = std::string("script-message-with-reply-received::") + COMMAND_HANDLER;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_command), this);
  add_page_scripts(content, plugins);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, window_spec.devtools.value_or(false));
  // The page is one small screen that the CPU paints in a few milliseconds. With GPU
  // painting, a cold start (no shader cache yet) first compiles the shaders for its text,
  // shadows and rounded corners, which on a software renderer holds the first drawn page
  // back by more than a second.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(window_), window_spec);
  set_icon(GTK_WINDOW(window_), icon);
  if (window_spec.background_color) set_background(window_, view_, *window_spec.background_color);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  // The start page is opened at the root of the app origin, where the page's router
  // expects to be.
  webkit_web_view_load_uri(view_, (std::string(APP_ORIGIN) + "/").c_str());
  if (window_spec.visible) gtk_widget_show_all(window_);
}

void WebWindow::add_page_scripts(WebKitUserContentManager* content,
                                 const std::vector<Plugin>& plugins) {
  add_script(content, page_bridge_script(), nullptr);
  add_script(content, isolated_world_script(), BRIDGE_WORLD);
  for (const auto& plugin : plugins)
    if (!plugin.page_script.empty()) add_script(content, plugin.page_script, nullptr);
}

void WebWindow::deliver(const std::vector<PendingEvent>& events) {
  if (!view_) return;
  std::string batch;
  for (const auto& event : events) {
    for (const auto& target : hooks_.listeners(label_, event.name)) {
      batch += batch.empty() ? "[" : ",";
      batch += "{\"handler\":" + std::to_string(target.callback) +
               ",\"message\":{\"event\":" + json_text(event.name) +
               ",\"id\":" + std::to_string(target.event_id) + ",\"payload\":" + event.payload_json +
               "}}";
    }
  }
  if (batch.empty()) return;
  batch += "]";
  // Passed as one JSON string, so that the payloads are read as data and never as code.
  std::string script = "globalThis.__velkorDeliver?.(" + json_text(batch) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      BRIDGE_WORLD, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::send_run_event(RunEvent event) {
  hooks_.on_run_event(event);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  CloseRequestApi api;
  self.send_run_event(WindowEvent{self.label_, window_event::CloseRequested{&api}});
  return api.is_prevented() ? TRUE : FALSE;  // TRUE keeps the window
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  self.window_ = nullptr;
  self.view_ = nullptr;
  self.send_run_event(WindowEvent{self.label_, window_event::Destroyed{}});
  self.on_destroyed_(self);
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  self.send_run_event(WindowEvent{self.label_, window_event::Focused{true}});
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  self.send_run_event(WindowEvent{self.label_, window_event::Focused{false}});
  return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  if (event->width != self.width_ || event->height != self.height_) {
    self.width_ = event->width;
    self.height_ = event->height;
    self.send_run_event(
        WindowEvent{self.label_, window_event::Resized{event->width, event->height}});
  }
  if (event->x != self.x_ || event->y != self.y_) {
    self.x_ = event->x;
    self.y_ = event->y;
    self.send_run_event(WindowEvent{self.label_, window_event::Moved{event->x, event->y}});
  }
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && self.hooks_.on_page_replaced)
    self.hooks_.on_page_replaced(self.label_);
}

gboolean WebWindow::on_command(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  InvokeResolver resolver(reply_sender(message, reply));
  auto invoke = read_command_message(message);
  if (!invoke) {
    resolver.reject(json_text(invoke.error()));
    return TRUE;
  }
  invoke->window_label = self.label_;
  self.hooks_.on_invoke(Invoke{std::move(*invoke), std::move(resolver)});
  return TRUE;
}

}  // namespace velkor::shell::gtk
