#pragma once

#include <cstdlib>

#include "config/handler.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/n_conns.hpp"
#include "toolbox/shared_arena.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::morlan::stm32::testing {

// Once per process: the station's configuration store on the Redis pair (example static file),
// the shared arena and the two SPI bus locks, as the supervisor makes them before it forks.
inline void prepare_station() {
  static const bool done = [] {
    const char* static_cfg = DCF_SOURCE_DIR "/resources/config_static.cfg";
    ::setenv(utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
    toolbox::NumConnectors::setup(static_cfg);
    const auto& pair = dcf::testing::RedisPair::get();
    pair.flush_all();
    config::configure_store(static_cfg, {pair.volatile_socket(), pair.persistent_socket()});
    dcf::config::ConfigHandler::instance().initialize();
    dcf::error_reporting::ErrorHandler::configure(
        {.volatile_sock = pair.volatile_socket(), .persistent_sock = pair.persistent_socket()});
    toolbox::SharedArena::instance();
    toolbox::SpiLockManager::initialize(2);
    dcf::log::LogHandler::instance().get_logger("SpiStm32");
    return true;
  }();
  (void)done;
}

}  // namespace dcf::morlan::stm32::testing
