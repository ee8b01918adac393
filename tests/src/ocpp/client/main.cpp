#include "tests/fixtures/test_program.hpp"
#include "tests/src/ocpp/client/station_paths.hpp"

// The private mount namespace is entered first: a process with threads can no longer leave the
// one it shares with them.
int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_station_paths();
  return dcf::testing::run_test_program(argc, argv);
}
