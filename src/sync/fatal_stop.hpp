#pragma once

#include <stdexcept>
#include <string>

namespace velkor::sync {

// A condition the design rules out. Thrown, never caught by the code that threw it:
// on the main thread it ends the process with exit code 101, in a task of the task
// runtime it ends only that task.
class FatalStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* LOCK_POISONED = "Lock acquiring should never fail";
inline constexpr int FATAL_EXIT_CODE = 101;

[[noreturn]] inline void fatal_stop(const std::string& message) {
  throw FatalStop(message);
}

// Main thread only: runs `body`; a fatal stop escaping it writes its message to standard
// error and ends the process with exit code 101. Callbacks from C libraries use this so
// that no exception crosses a C frame.
template <class Body>
void run_or_exit_fatally(Body&& body) noexcept;

// Writes the message of a stopped thread or task as one line on standard error.
void report_fatal_stop(const std::exception& stop) noexcept;

[[noreturn]] void exit_fatally(const std::exception& stop) noexcept;

template <class Body>
void run_or_exit_fatally(Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& stop) {
    exit_fatally(stop);
  }
}

}  // namespace velkor::sync
