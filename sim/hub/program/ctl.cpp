// dcf_hub_sim_ctl: one control command to the IoT hub simulator.
//
//   dcf_hub_sim_ctl [--dir DIR] COMMAND [ARG...]
//
// DIR defaults to $DCF_SIM_HUB_DIR. Prints the command's output (sim/README.md describes it);
// exits 1 when the simulator refuses the command and 2 when it cannot be reached.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/sim/hub_endpoint.hpp"
#include "toolbox/errors.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = dcf::platform::sim::hub_simulator_dir().value_or("");
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (dir.empty() || args.empty()) {
    std::fprintf(stderr, "usage: dcf_hub_sim_ctl [--dir DIR] COMMAND [ARG...]\n");
    return 2;
  }
  try {
    std::fputs(dcf::platform::sim::hub_control(dir, args).c_str(), stdout);
    return 0;
  } catch (const dcf::OSError& e) {
    std::fprintf(stderr, "dcf_hub_sim_ctl: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_hub_sim_ctl: %s\n", e.what());
    return 1;
  }
}
