#include "context/app_context.hpp"

#include <boost/url/parse.hpp>
#include <string_view>

#include "sync/fatal_stop.hpp"

namespace velkor::context {

std::string_view window_icon_rgba();  // generated from the application icon

namespace {

// A fixed text that fails to parse is a fault of the build: it stops the context thread.
template <class T>
T unwrap(std::expected<T, std::string> value) {
  if (!value) sync::fatal_stop("called `Result::unwrap()` on an `Err` value: " + value.error());
  return std::move(*value);
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::unexpected(url.error().message());
  ParsedUrl parsed;
  parsed.scheme = url->scheme();
  parsed.host = url->host();
  if (url->has_port()) parsed.port = url->port_number();
  parsed.path = url->path();
  return parsed;
}

WindowSpec main_window() {
  WindowSpec window;  // the shell's defaults but for the background
  window.label = "main";
  window.url = "index.html";
  window.title = "velkor";
  window.width = 800;
  window.height = 600;
  // The control page's own gold, so that the window shows it from its first frame, before
  // the web process has drawn the page.
  window.background_color = "#ECB966";
  return window;
}

SecuritySettings security_settings() {
  SecuritySettings security;
  security.content_security_policy = "default-src 'self'";
  return security;
}

BuildSettings build_settings() {
  BuildSettings build;
  // Only the development tools use it; the window is served from the embedded assets.
  build.dev_url = unwrap(parse_url("http://localhost:1420/"));
  build.frontend_dist = "../build";
  return build;
}

PackagingSettings packaging_settings() {
  PackagingSettings packaging;
  packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"};
  return packaging;
}

Image window_icon() {
  auto bytes = window_icon_rgba();
  return {{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 32, 32};
}

}  // namespace

AppContext create_app_context(assets::EmbeddedAssetTable assets) {
  AppContext context;
  context.app.product_name = "velkor";
  context.app.identifier = "com.orbelint.velkor";
  context.app.windows.push_back(main_window());
  context.app.security = security_settings();
  context.app.build = build_settings();
  context.app.packaging = packaging_settings();
  context.assets = std::make_shared<const assets::EmbeddedAssetTable>(assets);
  context.package.name = "velkor";
  context.package.version = unwrap(parse_semantic_version("1.0.0"));
  context.package.authors = "Orbelint";
  context.package.description = "Connect to your Nao Robot";
  context.package.build_package_name = "velkor";
  context.permissions = unwrap(main_window_permissions());
  context.window_icon = window_icon();
  return context;
}

}  // namespace velkor::context
