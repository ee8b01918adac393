// dcf_device_sim_ctl: one control command to the device simulator.
//
//   dcf_device_sim_ctl [--dir DIR] COMMAND [ARG...]
//
// DIR defaults to $DCF_SIM_DIR. Prints the answer; exits 1 when the simulator refuses the
// command and 2 when it cannot be reached.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/sim/sim_control.hpp"
#include "platform/sim/sim_dir.hpp"
#include "toolbox/errors.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = dcf::platform::sim::simulator_dir().value_or("");
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (dir.empty() || args.empty()) {
    std::fprintf(stderr, "usage: dcf_device_sim_ctl [--dir DIR] COMMAND [ARG...]\n");
    return 2;
  }
  try {
    const std::string answer = dcf::platform::sim::control(dir, args);
    std::fputs(answer.c_str(), stdout);
    if (!answer.empty() && answer.back() != '\n') {
      std::fputc('\n', stdout);
    }
    return 0;
  } catch (const dcf::OSError& e) {
    std::fprintf(stderr, "dcf_device_sim_ctl: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_device_sim_ctl: %s\n", e.what());
    return 1;
  }
}
