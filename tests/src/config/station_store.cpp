#include "tests/src/config/station_store.hpp"

#include <cstdlib>

#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::morlan::config::testing {

const char* example_static_cfg() {
  return DCF_SOURCE_DIR "/resources/config_static.cfg";
}

dcf::config::ConfigHandler& station_store() {
  static dcf::config::ConfigHandler* handler = [] {
    ::setenv(utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
    toolbox::NumConnectors::setup(example_static_cfg());
    const auto& pair = dcf::testing::RedisPair::get();
    configure_store(example_static_cfg(), {pair.volatile_socket(), pair.persistent_socket()});
    return &dcf::config::ConfigHandler::instance();
  }();
  return *handler;
}

}  // namespace dcf::morlan::config::testing
