// The shell and its GTK backend over a test page, with a few commands of its own through
// which the page reports what it saw: what the window tests drive to check the bridge.
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "assets/embedded_asset_table.hpp"
#include "context/app_context.hpp"
#include "shell/app.hpp"
#include "shell/opener.hpp"

namespace {

using namespace velkor;
namespace json = boost::json;

// Prints "REPORT <args>" on standard output, for the test to read.
void report(const shell::Invoke& invoke) {
  std::printf("REPORT %s\n", invoke.message.args_json.c_str());
  std::fflush(stdout);
}

// Sends `count` events numbered from 0 from a thread of its own, without waiting.
void emit_from_thread(const shell::AppHandle& app, const shell::Invoke& invoke) {
  auto args = json::parse(invoke.message.args_json).as_object();
  std::string event(args.at("event").as_string());
  auto count = args.at("count").to_number<int>();
  std::thread([app, event, count] {
    for (int i = 0; i < count; ++i) {
      if (!app.emit(event, "{\"n\":" + std::to_string(i) + "}")) std::abort();
    }
  }).detach();
}

std::string config() {
  const char* foreign = std::getenv("PROBE_FOREIGN_URL");
  json::object out{{"foreign_url", foreign ? json::value(foreign) : json::value(nullptr)}};
  return json::serialize(out);
}

bool handle_probe_command(const shell::AppHandle& app, shell::Invoke& invoke) {
  const auto& command = invoke.message.command;
  if (command == "probe_report") {
    report(invoke);
  } else if (command == "probe_emit") {
    emit_from_thread(app, invoke);
  } else if (command == "probe_config") {
    invoke.resolver.resolve(config());
    return true;
  } else {
    return false;
  }
  invoke.resolver.resolve("null");
  return true;
}

}  // namespace

int main() {
  auto app = shell::Builder()
                 .plugin(shell::opener_plugin())
                 .invoke_handler(handle_probe_command)
                 .build(context::create_app_context(assets::embedded_asset_table()));
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    return 101;
  }
  app->run([](const shell::AppHandle&, shell::RunEvent& event) {
    if (auto* window = std::get_if<shell::WindowEvent>(&event))
      if (std::holds_alternative<shell::window_event::CloseRequested>(window->event))
        std::printf("EVENT close-requested\n");
    std::fflush(stdout);
  });
}
