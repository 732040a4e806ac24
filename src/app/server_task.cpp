#include "app/server_task.hpp"

#include <mutex>

#include "app/window_events.hpp"
#include "runtime/task_runtime.hpp"
#include "server/run_server.hpp"

namespace velkor {

namespace {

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
          .tasks = {.shards = tasks.shards(), .spawn = &runtime::spawn_on}};
}

boost::asio::awaitable<void> run_server_attempts(relay::SharedProxyState proxy_state,
                                                 relay::SharedServerStatus server_status) {
  // run_server returns only when its bind failed; a fatal stop of the task leaves the gate
  // closed, which keeps the record's word that a server runs.
  do {
    co_await server::run_server(proxy_state, server_status, app_relay_services());
  } while (take_pending_retry());
}

}  // namespace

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

}  // namespace velkor
