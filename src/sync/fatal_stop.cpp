#include "sync/fatal_stop.hpp"

#include <cstdio>
#include <cstdlib>

namespace velkor::sync {

void report_fatal_stop(const std::exception& stop) noexcept {
  std::fprintf(stderr, "%s\n", stop.what());
  std::fflush(stderr);
}

void exit_fatally(const std::exception& stop) noexcept {
  report_fatal_stop(stop);
  // Other threads keep running: skip static destructors that they may still be using.
  std::_Exit(FATAL_EXIT_CODE);
}

}  // namespace velkor::sync
