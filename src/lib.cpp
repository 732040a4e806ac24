#include "lib.hpp"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "env_ports.hpp"
#include "events/event.hpp"
#include "events_gui.hpp"
#include "net/descriptor_limit.hpp"
#include "net/ip_address.hpp"
#include "relay/state_changes.hpp"
#include "runtime/task_runtime.hpp"
#include "server/run_server.hpp"
#include "shell/opener.hpp"
#include "sync/broadcast.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor {

namespace {

constexpr const char* kContextThreadName = "app-context";  // at most 15 bytes on Linux

struct ContextThreadJob {
  std::function<context::AppContext()> build;
  std::optional<context::AppContext> result;
  std::exception_ptr failure;
};

void* context_thread_main(void* raw_job) {
  auto* job = static_cast<ContextThreadJob*>(raw_job);
  try {
    job->result = job->build();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

std::string json_string_or_null(const std::optional<net::IpAddress>& ip) {
  return ip ? "\"" + net::to_string(*ip) + "\"" : "null";
}

std::string json_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// At most one server task at a time. Two quick retries must not race two tasks for the same
// port: the second would fail and record "port_already_in_use" although the first serves.
// A retry that arrives while a task is still binding is kept and carried out by that task
// once its bind has failed, so no retry is lost and every attempt reports its own outcome.
struct ServerTaskGate {
  std::mutex mutex;
  bool in_flight = false;
  bool retry_pending = false;
};

ServerTaskGate& server_task_gate() {
  static ServerTaskGate* gate = new ServerTaskGate();  // used by tasks until the very end
  return *gate;
}

// Whether another attempt is owed; otherwise the task leaves the gate.
bool take_pending_retry() {
  auto& gate = server_task_gate();
  std::lock_guard lock(gate.mutex);
  if (gate.retry_pending) {
    gate.retry_pending = false;
    return true;
  }
  gate.in_flight = false;
  return false;
}

// The server's window side: its notices become window events, and its tasks run on the
// process's task runtime.
relay::RelayServices app_relay_services() {
  auto& tasks = runtime::TaskRuntime::global();
  return {.notices = gui_window_notices(),
          .tasks = {.executor = tasks.context().get_executor(),
                    .spawn = [](boost::asio::awaitable<void> task) {
                      runtime::spawn_detached(std::move(task));
                    }}};
}

boost::asio::awaitable<void> run_server_attempts(relay::SharedProxyState proxy_state,
                                                 relay::SharedServerStatus server_status) {
  // run_server returns only when its bind failed; a fatal stop of the task leaves the gate
  // closed, which keeps the record's word that a server runs.
  do {
    co_await server::run_server(proxy_state, server_status, app_relay_services());
  } while (take_pending_retry());
}

void start_server_task(relay::SharedProxyState proxy_state,
                       relay::SharedServerStatus server_status) {
  {
    auto& gate = server_task_gate();
    std::lock_guard lock(gate.mutex);
    if (gate.in_flight) {
      gate.retry_pending = true;
      return;
    }
    gate.in_flight = true;
  }
  runtime::spawn_detached(run_server_attempts(std::move(proxy_state), std::move(server_status)));
}

template <class T>
const T& managed(const shell::AppHandle& app) {
  const T* value = app.try_state<T>();
  if (value == nullptr) sync::fatal_stop("managed state is not registered");
  return *value;
}

// A command that runs as a detached task on the task runtime and answers from there.
void answer_in_task(shell::Invoke& invoke, std::function<std::string()> command) {
  runtime::spawn_detached([](shell::InvokeResolver resolver,
                             std::function<std::string()> command) -> boost::asio::awaitable<void> {
    resolver.resolve(command());
    co_return;
  }(invoke.resolver, std::move(command)));
}

std::string start_or_stop_proxy(const relay::SharedProxyState& proxy_state, bool status) {
  auto state = proxy_state->lock();
  relay::set_proxy_status(*state, status, *gui_window_notices());
  return "null";
}

std::string get_server_status(const relay::SharedServerStatus& server_status) {
  relay::ServerStatus copy = *server_status->lock();
  return relay::serialize_server_status(copy);
}

void retry_start_server(const shell::AppHandle& app, shell::Invoke& invoke) {
  const auto& server_status = managed<relay::SharedServerStatus>(app);
  bool is_running = server_status->lock()->is_running;
  if (is_running) {
    invoke.resolver.reject(json_string("server is already running"));
    return;
  }
  start_server_task(managed<relay::SharedProxyState>(app), server_status);
  invoke.resolver.resolve("null");
}

}  // namespace

context::AppContext build_on_context_thread(std::function<context::AppContext()> build) {
  ContextThreadJob job{std::move(build), std::nullopt, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_SIZE);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0)
    sync::exit_fatally(sync::FatalStop(std::string("unable to create thread with 8MiB stack: ") +
                                       std::strerror(started)));
  pthread_setname_np(thread, kContextThreadName);
  pthread_join(thread, nullptr);
  if (job.failure || !job.result) {
    try {
      if (job.failure) std::rethrow_exception(job.failure);
    } catch (const std::exception& stop) {
      sync::report_fatal_stop(stop);
    } catch (...) {
    }
    sync::exit_fatally(
        sync::FatalStop("the generated application context failed during its creation"));
  }
  return std::move(*job.result);
}

context::AppContext run_context_thread(assets::EmbeddedAssetTable assets) {
  return context::create_app_context(std::move(assets));
}

std::expected<void, std::string> setup_app(shell::App& app, relay::SharedProxyState proxy_state,
                                           relay::SharedServerStatus server_status) {
  store_app_handle(app.handle());
  start_server_task(std::move(proxy_state), std::move(server_status));
  return {};
}

bool dispatch_command(const shell::AppHandle& app, shell::Invoke& invoke) {
  const std::string& name = invoke.message.command;
  if (name == "get_proxy_state") {
    answer_in_task(
        invoke, [state = managed<relay::SharedProxyState>(app)] { return get_proxy_state(state); });
  } else if (name == "start_proxy") {
    answer_in_task(invoke, [state = managed<relay::SharedProxyState>(app)] {
      return start_or_stop_proxy(state, true);
    });
  } else if (name == "stop_proxy") {
    answer_in_task(invoke, [state = managed<relay::SharedProxyState>(app)] {
      return start_or_stop_proxy(state, false);
    });
  } else if (name == "close_app") {
    answer_in_task(invoke, [app] {
      app.exit(0);
      return std::string("null");
    });
  } else if (name == "get_server_status") {
    invoke.resolver.resolve(get_server_status(managed<relay::SharedServerStatus>(app)));
  } else if (name == "retry_start_server") {
    retry_start_server(app, invoke);
  } else {
    return false;
  }
  return true;
}

void handle_app_event(const relay::SharedProxyState& proxy_state, shell::RunEvent& event) {
  auto* window = std::get_if<shell::WindowEvent>(&event);
  if (window == nullptr) return;
  auto* close = std::get_if<shell::window_event::CloseRequested>(&window->event);
  if (close == nullptr) return;
  auto state = proxy_state->lock();
  if (state->active) {
    close->api->prevent_close();
    emit_gui_event("app/close-requested", "null");
  }
}

std::string get_proxy_state(const relay::SharedProxyState& proxy_state) {
  bool status;
  std::optional<net::IpAddress> ip;
  {
    auto state = proxy_state->lock();
    status = state->active;
    ip = state->robot_ip;
  }
  return std::string("{\"status\":") + (status ? "true" : "false") +
         ",\"ip\":" + json_string_or_null(ip) + "}";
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

  // `run` keeps the first sender of event_broadcast for the life of the process.
  app->run([proxy_state, events_tx_kept](const shell::AppHandle&, shell::RunEvent& event) {
    handle_app_event(proxy_state, event);
  });
}

}  // namespace velkor
