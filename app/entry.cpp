#include "app/entry.hpp"

#include "app/command_line.hpp"

namespace dcf::app {

int main_entry(int argc, char** argv) {
  if (const auto status = check_command_line(argc, argv)) {
    return *status;
  }
  return 0;
}

}  // namespace dcf::app
