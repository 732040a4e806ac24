#pragma once

#include <sys/resource.h>

#include <expected>

namespace velkor::net {

// Raises the soft limit on open descriptors to the hard limit, so that idle connections
// from other programs do not use up the few the session started us with (1024 on most
// desktops) and leave no descriptor for the robot's sockets. Gives the soft limit now in
// force, or the errno of the failed call (the old limit then stays).
std::expected<rlim_t, int> raise_descriptor_limit();

}  // namespace velkor::net
