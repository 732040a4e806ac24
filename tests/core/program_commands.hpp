#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test_shell.hpp"

namespace velkor::testing {

// The JSON of ServerStatus, as the window and get_server_status see it.
inline std::string server_status_json(std::uint16_t port, bool running, bool in_use) {
  return "{\"port\":" + std::to_string(port) + ",\"is_running\":" + (running ? "true" : "false") +
         ",\"error_reason\":" + (in_use ? "\"port_already_in_use\"" : "null") + "}";
}

// A command called by the page, and its answer once given (within a generous limit).
inline CommandAnswer invoke_and_wait(const std::string& command) {
  auto answer = TestShell::instance().invoke(command);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
  return answer.get();
}

}  // namespace velkor::testing
