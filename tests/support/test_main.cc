// The main of every test binary: the private network comes first, while the
// process still has one thread.

#include <gtest/gtest.h>

#include "tests/support/private_network.h"

int main(int argc, char** argv) {
  testsupport::EnterPrivateNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
