#include "platform/sim/sim_control_tool.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/errors.hpp"
#include "platform/sim/sim_control.hpp"

namespace dcf::platform::sim {

int control_tool_main(int argc, char** argv, const ControlTool& tool) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* from_environment = std::getenv(tool.dir_variable.c_str());
  std::string dir = from_environment != nullptr ? from_environment : "";
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (dir.empty() || args.empty()) {
    std::fprintf(stderr, "usage: %s [--dir DIR] COMMAND [ARG...]\n", tool.name.c_str());
    return 2;
  }
  try {
    const std::string answer = control(dir, tool.socket_name, tool.peer, args, tool.patience);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    if (!answer.empty() && answer.back() != '\n') {
      std::fputc('\n', stdout);
    }
    return 0;
  } catch (const dcf::OSError& e) {
    std::fprintf(stderr, "%s: %s\n", tool.name.c_str(), e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool.name.c_str(), e.what());
    return 1;
  }
}

}  // namespace dcf::platform::sim
