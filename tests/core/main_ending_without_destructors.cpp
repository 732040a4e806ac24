// The main of test programs that run the whole program: its threads run until the process
// ends, as in the real program, so the process ends without destroying the static objects
// they use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::_Exit(result);
}
