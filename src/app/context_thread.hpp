#pragma once

#include <cstddef>
#include <functional>

#include "assets/embedded_asset_table.hpp"
#include "context/app_context.hpp"

namespace velkor {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// Main thread. Runs `build` on a new thread with an 8 MiB stack and waits for its
// result. When the thread cannot start, or ends by a fatal stop, the process ends with 101.
context::AppContext build_on_context_thread(std::function<context::AppContext()> build);

// The context thread's body: the context around the page's embedded assets.
context::AppContext run_context_thread(assets::EmbeddedAssetTable assets);

}  // namespace velkor
