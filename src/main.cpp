#include "lib.hpp"

int main() {
  velkor::app_main();
}
