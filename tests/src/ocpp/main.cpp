#include "tests/fixtures/test_program.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"

// The private /home is entered first: a process with threads can no longer leave the mount
// namespace it shares with them.
int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_private_home();
  return dcf::testing::run_test_program(argc, argv);
}
