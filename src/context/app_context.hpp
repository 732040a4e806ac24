#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assets/embedded_asset_table.hpp"
#include "context/permissions.hpp"
#include "context/semantic_version.hpp"

namespace velkor::context {

// A window as the shell creates it at start-up. The defaults are the shell's defaults for
// a window.
struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";  // an application path at the shell's own origin
  std::string title = "velkor";
  double width = 800;  // logical pixels
  double height = 600;
  std::optional<double> x, y;  // none: the system places the window
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool prevent_overflow = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;      // takes the focus when created
  bool focusable = true;  // can take the focus
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool link_preview = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;  // the app origin in its http form
  std::optional<std::string> user_agent, additional_browser_args, proxy_url, window_classname,
      parent, data_directory, data_store_identifier, theme, background_color;
  std::optional<bool> background_throttling, devtools;  // none: the shell's defaults
};

// How the page talks to the shell: directly, or through an isolating frame.
enum class PagePattern { plain, isolated };

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  // When true the shell serves pages with the policy as configured, without the hashes.
  bool withhold_policy_completion = false;
  AssetProtocol asset_protocol;
  PagePattern pattern = PagePattern::plain;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> headers;
};

// An absolute address, parsed once from its text.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

struct BuildSettings {
  std::optional<ParsedUrl> dev_url;
  std::string frontend_dist;  // a folder: the page comes from the embedded assets
  std::optional<std::string> runner, before_dev_command, before_build_command,
      before_bundle_command;
  std::vector<std::string> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
};

enum class WebviewInstallMode { download_bootstrapper };

struct WindowsPackaging {
  WebviewInstallMode webview_install_mode = WebviewInstallMode::download_bootstrapper;
  bool webview_install_silent = true;
  bool allow_downgrades = true;
  std::optional<std::string> digest_algorithm, certificate_thumbprint, timestamp_url, sign_command;
  bool timestamp_protocol = false;
};

struct PackagingSettings {
  bool active = true;
  bool all_targets = true;
  std::vector<std::string> icons;
  WindowsPackaging windows;
  std::optional<std::string> publisher, homepage, copyright, license, category, short_description,
      long_description;
  std::vector<std::string> resources, external_binaries, file_associations;
  bool updater_artifacts = false;
  bool local_tools_directory = false;
};

struct ApplicationSettings {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;  // none: only the package details hold one
  std::optional<std::string> main_binary_name, schema;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool global_page_object = false;
  bool linux_app_id = false;
  BuildSettings build;
  PackagingSettings packaging;
  std::map<std::string, std::string> plugins;  // no plugin takes settings from here
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string build_package_name;
};

// An image in the program's read-only data: rows from the top, 8-bit RGBA.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Everything the shell needs to build the application, fixed at build time.
struct AppContext {
  ApplicationSettings app;
  PackageDetails package;
  Image window_icon;  // for every window that names none
  std::optional<Image> other_systems_icon;
  CommandPermissions permissions;
  std::shared_ptr<const assets::EmbeddedAssetTable> assets;
  std::vector<std::string> plugin_page_scripts;
  PagePattern pattern = PagePattern::plain;
};

// The whole record, in one pass, with `assets` as the page it serves. Context thread.
AppContext create_app_context(assets::EmbeddedAssetTable assets);

// The same with the page compiled into this program.
AppContext create_app_context();

}  // namespace velkor::context
