#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::context {

// A window as the shell creates it at start-up.
struct WindowSpec {
  std::string label;
  std::string url;  // an application path at the shell's own origin
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;
};

struct SecuritySettings {
  std::string content_security_policy;
};

struct ApplicationSettings {
  std::string product_name;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string build_package_name;
};

// Everything the shell needs to build the application, fixed at build time.
struct AppContext {
  ApplicationSettings app;
  PackageDetails package;
};

AppContext create_app_context();

}  // namespace velkor::context
