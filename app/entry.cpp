#include "app/entry.hpp"

#include <cstdio>
#include <cstring>

namespace dcf::app {

int main_entry(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("dc_faxon");
  return 0;
}

}  // namespace dcf::app
