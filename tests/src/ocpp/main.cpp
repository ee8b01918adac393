#include <gtest/gtest.h>

#include "tests/src/ocpp/adapter_fixture.hpp"

// The private /home is entered first: a process with threads can no longer leave the mount
// namespace it shares with them.
int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_private_home();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
