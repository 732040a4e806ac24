#pragma once

#include <string>

#include "relay/proxy_state.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace velkor {

// The command handler: whether the call names one of the six commands.
bool dispatch_command(const shell::AppHandle& app, shell::Invoke& invoke);

// {"status":false,"ip":null}
std::string get_proxy_state(const relay::SharedProxyState& proxy_state);

}  // namespace velkor
