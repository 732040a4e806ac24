// The shell and its GTK backend with the application context of the program but without
// the core: what the window tests drive until the program itself runs them.
#include <cstdio>

#include "context/app_context.hpp"
#include "shell/app.hpp"

int main() {
  using namespace velkor;
  auto app = shell::Builder().build(context::create_app_context());
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    return 101;
  }
  app->run([](const shell::AppHandle&, shell::RunEvent&) {});
}
