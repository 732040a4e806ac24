/*
 * Lifts the soft open-descriptor limit to the hard limit, returning the soft limit then in force
 * or the failing call's errno.
 */
#include "net/descriptor_limit.hpp"

#include <cerrno>

namespace velkor::net {

std::expected<rlim_t, int> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return limit.rlim_cur;
}

}  // namespace velkor::net
