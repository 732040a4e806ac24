#include "app/composition_root.hpp"

#include "app/close_handling.hpp"
#include "app/commands.hpp"
#include "app/context_thread.hpp"
#include "app/server_task.hpp"
#include "app/window_events.hpp"
#include "env/env_ports.hpp"
#include "net/descriptor_limit.hpp"
#include "shell/opener.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor {

std::expected<void, std::string> setup_app(shell::App& app, relay::SharedProxyState proxy_state,
                                           relay::SharedServerStatus server_status) {
  store_app_handle(app.handle());
  start_server_task(std::move(proxy_state), std::move(server_status));
  return {};
}

[[noreturn]] void app_main() {
  run();
}

[[noreturn]] void run() {
  // Before the server binds: every connection and every robot socket takes a descriptor.
  // A failure keeps the old limit, which still serves.
  (void)net::raise_descriptor_limit();
  context::AppContext app_context =
      build_on_context_thread([assets = assets::embedded_asset_table()]() mutable {
        return run_context_thread(std::move(assets));
      });

  auto proxy_state = relay::make_proxy_state();
  auto events_tx_kept = proxy_state->lock()->events_tx;

  std::uint16_t port = read_port_from_env("VELKOR_PORT", DEFAULT_SERVER_PORT);
  auto server_status = relay::make_server_status(port);

  shell::Builder builder;
  builder.manage(proxy_state);
  builder.manage(server_status);
  builder.setup([proxy_state, server_status](shell::App& app) {
    return setup_app(app, proxy_state, server_status);
  });
  builder.plugin(shell::opener_plugin());  // with its link script in the page
  builder.invoke_handler(dispatch_command);
  auto app = builder.build(std::move(app_context));
  if (!app)
    sync::exit_fatally(sync::FatalStop("error while building the application: " + app.error()));

  // The run callback holds a copy of events_tx, so the events channel keeps a sender for the
  // life of the process.
  app->run([proxy_state, events_tx_kept](const shell::AppHandle&, shell::RunEvent& event) {
    handle_app_event(proxy_state, event);
  });
}

}  // namespace velkor
