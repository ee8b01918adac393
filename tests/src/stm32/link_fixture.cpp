/*
 * Starts the simulator with the chosen board models, then prepares the station before building the
 * link, whose constructor already uses the simulated lines.
 */
#include "tests/src/stm32/link_fixture.hpp"

#include <cstdlib>

namespace dcf::morlan::stm32::testing {

LinkTest::LinkTest(std::vector<std::string> models) : sim(std::move(models)), env(sim.dir()) {}

void LinkTest::SetUp() {
  prepare_station();
  link = std::make_unique<SpiStm32>();
}

std::string LinkTest::board(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"model", "stm32"};
  full.insert(full.end(), args.begin(), args.end());
  return sim.control(full);
}

std::vector<std::string> LinkTest::trace() const {
  std::vector<std::string> lines;
  for (const std::string& line : sim.trace_lines()) {
    // A line without a space stays whole, because npos + 1 is 0.
    lines.push_back(line.substr(line.find(' ') + 1));
  }
  return lines;
}

}  // namespace dcf::morlan::stm32::testing
