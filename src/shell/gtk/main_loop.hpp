#pragma once

#include <functional>

namespace velkor::shell::gtk {

// Any thread: runs `task` on the main thread at the loop's next turn; never waits for it.
// A fatal stop escaping `task` ends the process with exit code 101.
void post_to_main(std::function<void()> task);

}  // namespace velkor::shell::gtk
