#include "tests/rfid/service_fixture.hpp"

#include <cstdlib>

#include "error_reporting/handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::rfid::testing {

ServiceWorld& ServiceWorld::get() {
  static ServiceWorld* world = [] {
    auto* made = new ServiceWorld;
    dcf::testing::clean_up_at_exit([made] { made->sim.discard(); });
    return made;
  }();
  return *world;
}

ServiceWorld::ServiceWorld() {
  ::setenv("DCF_SIM_DIR", sim.dir().c_str(), 1);
  const auto& pair = dcf::testing::RedisPair::get();
  (void)morlan::config::testing::station_store();
  error_reporting::ErrorHandler::configure({pair.volatile_socket(), pair.persistent_socket()});
  toolbox::SpiLockManager::initialize(2);
  RfidHandler::set_store_sockets({pair.volatile_socket(), pair.persistent_socket()});
}

Json factory_spi() {
  return toolbox::parse_json(R"({"bus": 0, "device": 1, "speed": 1000000})");
}

Json factory_gpio() {
  return toolbox::parse_json(R"({"reset": 13, "cs": 7, "int": 12})");
}

}  // namespace dcf::rfid::testing
