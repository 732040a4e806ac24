#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/app_scheme.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/web_window.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor::shell::gtk {

namespace {

// The user's languages in the form the web view expects ("fr-FR", "fr"), most wanted
// first, so that navigator.language follows LANGUAGE / LC_ALL / LC_MESSAGES / LANG.
std::vector<std::string> preferred_languages() {
  std::vector<std::string> languages;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    std::string language = *name;
    if (language == "C" || language == "POSIX") continue;
    if (language.find_first_of(".@") != std::string::npos) continue;
    std::replace(language.begin(), language.end(), '_', '-');
    if (std::find(languages.begin(), languages.end(), language) == languages.end())
      languages.push_back(std::move(language));
  }
  return languages;
}

// One web context for every window, with its data kept in a fixed place so that the
// page's local storage survives restarts.
WebKitWebContext* create_web_context(const context::AppContext& context) {
  const std::string& id = context.app.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  auto languages = preferred_languages();
  if (!languages.empty()) {
    std::vector<const gchar*> names;
    for (const auto& language : languages) names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context, names.data());
  }
  // Every asset comes from memory: there is nothing worth caching.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(web_context, context);
  return web_context;
}

class GtkBackend final : public Backend {
 public:
  [[noreturn]] void run(const context::AppContext& context, const std::vector<Plugin>& plugins,
                        BackendHooks hooks) override {
    context_ = &context;
    plugins_ = &plugins;
    hooks_ = std::move(hooks);
    if (!gtk_init_check(nullptr, nullptr))
      sync::exit_fatally(sync::FatalStop("unable to open a display for the window"));
    web_context_ = create_web_context(context);
    // The setup hook runs first thing once the loop turns, before any window exists.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
          sync::run_or_exit_fatally([&] { static_cast<GtkBackend*>(self)->start(); });
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    finish(0);
  }

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({std::string(event), std::string(payload_json)});
    // A burst of events waits for one turn of the loop and is delivered in one go.
    if (!delivery_scheduled_) {
      delivery_scheduled_ = true;
      post_to_main([this] { deliver_queued(); });
    }
    return {};
  }

  void exit(int code) override {
    post_to_main([this, code] { finish(code); });
  }

  std::expected<void, std::string> open_with_system_handler(std::string_view url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(reason);
  }

 private:
  void start() {
    hooks_.on_started();
    RunEvent ready = run_event::Ready{};
    hooks_.on_run_event(ready);
    for (const auto& window_spec : context_->app.windows)
      windows_.push_back(std::make_unique<WebWindow>(window_spec, context_->window_icon,
                                                     web_context_, *plugins_, hooks_,
                                                     [this](WebWindow&) { on_window_gone(); }));
  }

  void on_window_gone() {
    bool any_open = std::any_of(windows_.begin(), windows_.end(),
                                [](const auto& window) { return window->is_open(); });
    if (!any_open) finish(0);  // the last window closed: the application ends
  }

  void deliver_queued() {
    std::vector<PendingEvent> events;
    {
      std::lock_guard lock(queue_mutex_);
      events.swap(queue_);
      delivery_scheduled_ = false;
    }
    for (auto& window : windows_) window->deliver(events);
  }

  [[noreturn]] void finish(int code) {
    if (!finishing_.exchange(true)) {
      RunEvent requested = run_event::ExitRequested{code};
      hooks_.on_run_event(requested);
      RunEvent exit = run_event::Exit{};
      hooks_.on_run_event(exit);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still run: end without static destructors.
    std::_Exit(code);
  }

  const context::AppContext* context_ = nullptr;
  const std::vector<Plugin>* plugins_ = nullptr;
  BackendHooks hooks_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::atomic<bool> finishing_{false};

  std::mutex queue_mutex_;
  std::vector<PendingEvent> queue_;
  bool delivery_scheduled_ = false;
};

}  // namespace

}  // namespace velkor::shell::gtk

namespace velkor::shell {
std::unique_ptr<Backend> make_default_backend() {
  return std::make_unique<gtk::GtkBackend>();
}
}  // namespace velkor::shell
