// Runs the station's start-up updates once on the emulator's system root, as a previous start
// would have, without filing the reboot that start asked for: the board a test or measurement
// starts the station on. Run inside the station's namespace (its Redis servers up, its static
// file in place) with the station's environment: "emulator", DCF_SYSTEM_ROOT, the stand-ins of
// sim/bin first on PATH and DCF_SIM_STATE. Exit status 0 when every step succeeded, 1 otherwise.
#include <cstdio>
#include <exception>
#include <string>

#include "config/handler.hpp"
#include "src/config/store_setup.hpp"
#include "src/updater/update_list.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/n_conns.hpp"

int main() {
  try {
    const std::string static_cfg = dcf::utils::get_constant("static_cfg_path").get<std::string>();
    dcf::toolbox::NumConnectors::setup(static_cfg);
    dcf::morlan::config::configure_store(static_cfg);
    dcf::config::ConfigHandler::instance().initialize();
    int failed = 0;
    for (const auto& step : dcf::morlan::updater::get_updates()) {
      step->do_();
      if (step->success() != true) {
        std::fprintf(stderr, "dcf_board_settle: %s failed\n", step->name().c_str());
        ++failed;
      }
    }
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_board_settle: %s\n", e.what());
    return 1;
  }
}
