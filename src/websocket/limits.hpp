#pragma once

#include <cstddef>

namespace velkor::websocket {

// The largest message either kind of socket reads; a larger one is a read error.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

// The largest frame the relay reads; a larger one is a read error too.
inline constexpr std::size_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

}  // namespace velkor::websocket
