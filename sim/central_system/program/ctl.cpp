// dcf_central_system_ctl: one control command to the scripted central system.
//
//   dcf_central_system_ctl [--dir DIR] COMMAND [ARG...]
//
// DIR defaults to $DCF_CENTRAL_SYSTEM_DIR. Prints the answer; exits 1 when the central system
// refuses the command (a call without an answer in time among them) and 2 when it cannot be
// reached.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/sim/sim_control.hpp"
#include "sim/central_system/control.hpp"
#include "toolbox/errors.hpp"

int main(int argc, char** argv) {
  namespace cs = dcf::sim::central_system;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* from_environment = std::getenv("DCF_CENTRAL_SYSTEM_DIR");
  std::string dir = from_environment != nullptr ? from_environment : "";
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (dir.empty() || args.empty()) {
    std::fprintf(stderr, "usage: dcf_central_system_ctl [--dir DIR] COMMAND [ARG...]\n");
    return 2;
  }
  try {
    const std::string answer = dcf::platform::sim::control(
        dir, cs::kControlSocketName, "central system", args, cs::kControlPatience);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    if (!answer.empty() && answer.back() != '\n') {
      std::fputc('\n', stdout);
    }
    return 0;
  } catch (const dcf::OSError& e) {
    std::fprintf(stderr, "dcf_central_system_ctl: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_central_system_ctl: %s\n", e.what());
    return 1;
  }
}
