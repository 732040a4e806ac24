/*
 * Answers the page's named commands. dispatch_command matches the name and then either resolves at
 * once (server status, retry) or gives a closure to a detached task, which resolves the invocation
 * with the closure's JSON text. Each shared record is fetched from the app handle and copied into
 * its closure. An unknown name returns false and leaves the invocation unanswered.
 */
#include "app/commands.hpp"

#include <functional>
#include <optional>
#include <string_view>

#include "app/server_task.hpp"
#include "app/window_events.hpp"
#include "events/json_object.hpp"
#include "net/ip_address.hpp"
#include "relay/server_status.hpp"
#include "relay/state_changes.hpp"
#include "runtime/task_runtime.hpp"
#include "sync/fatal_stop.hpp"

namespace velkor {

namespace {

// Fetches a record registered with builder.manage; a missing one is a fatal stop rather than a
// null dereference.
template <class T>
const T& managed(const shell::AppHandle& app) {
  const T* value = app.try_state<T>();
  if (value == nullptr) sync::fatal_stop("managed state is not registered");
  return *value;
}

// A command that runs as a detached task on the task runtime and answers from there.
void answer_in_task(shell::Invoke& invoke, std::function<std::string()> command) {
  // The resolver and the command become the coroutine's parameters, so they live in its frame
  // after this call returns; the command runs on the task runtime, not on the caller's thread.
  runtime::spawn_detached([](shell::InvokeResolver resolver,
                             std::function<std::string()> command) -> boost::asio::awaitable<void> {
    resolver.resolve(command());
    co_return;
  }(invoke.resolver, std::move(command)));
}

std::string start_or_stop_proxy(const relay::SharedProxyState& proxy_state, bool status) {
  // The lock is held while the status changes and its notices go out, so concurrent start and stop
  // calls take effect one at a time.
  auto state = proxy_state->lock();
  relay::set_proxy_status(*state, status, *gui_window_notices());
  return "null";
}

std::string get_server_status(const relay::SharedServerStatus& server_status) {
  // The lock lives only for this full expression: the record is copied under it and serialized
  // after it is released.
  relay::ServerStatus copy = *server_status->lock();
  return relay::serialize_server_status(copy);
}

void retry_start_server(const shell::AppHandle& app, shell::Invoke& invoke) {
  const auto& server_status = managed<relay::SharedServerStatus>(app);
  // The lock is released right after the read, so overlapping retries are settled by
  // start_server_task's gate, not by this check.
  bool is_running = server_status->lock()->is_running;
  if (is_running) {
    // The rejection payload is a JSON string literal, not bare text.
    invoke.resolver.reject(events::json_string("server is already running"));
    return;
  }
  start_server_task(managed<relay::SharedProxyState>(app), server_status);
  invoke.resolver.resolve("null");
}

}  // namespace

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
    // Answered on the calling thread, unlike the task-based commands above.
    invoke.resolver.resolve(get_server_status(managed<relay::SharedServerStatus>(app)));
  } else if (name == "retry_start_server") {
    retry_start_server(app, invoke);
  } else {
    // Not one of the six names: the caller learns the invocation was not handled, and nothing is
    // resolved.
    return false;
  }
  return true;
}

std::string get_proxy_state(const relay::SharedProxyState& proxy_state) {
  bool status;
  std::optional<net::IpAddress> ip;
  {
    auto state = proxy_state->lock();
    status = state->active;
    ip = state->robot_ip;
  }
  return events::JsonObject().boolean("status", status).ip_or_null("ip", ip).text();
}

}  // namespace velkor
