/*
 * Process entry: hands control to app_main, which never returns.
 */
#include "app/composition_root.hpp"

int main() {
  velkor::app_main();
}
