#include "context/app_context.hpp"

namespace velkor::context {

namespace {

WindowSpec main_window() {
  WindowSpec window;
  window.label = "main";
  window.url = "index.html";
  window.title = "velkor";
  return window;
}

}  // namespace

AppContext create_app_context() {
  AppContext context;
  context.app.product_name = "velkor";
  context.app.identifier = "com.orbelint.velkor";
  context.app.windows.push_back(main_window());
  context.app.security.content_security_policy = "default-src 'self'";
  context.package.name = "velkor";
  context.package.version = SemanticVersion{1, 0, 0, "", ""};
  context.package.version_text = "1.0.0";
  context.package.authors = "Orbelint";
  context.package.description = "Connect to your Nao Robot";
  context.package.build_package_name = "velkor";
  return context;
}

}  // namespace velkor::context
