#include "tests/src/evse/charging_store.hpp"

#include <cstdlib>

#include "src/config/store_setup.hpp"
#include "src/evse/store_sockets.hpp"
#include "src/utils/installation_settings.hpp"
#include "tests/config/change_recorder.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::evse::testing {

config::ConfigHandler& charging_store() {
  static config::ConfigHandler* handler = [] {
    ::setenv(utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
    static dcf::testing::TempDir dir("dcf-evse");
    const auto path = dir.write("config_static.cfg", "[INTERNAL]\nn_connectors = 2\n");
    toolbox::NumConnectors::setup(path.string());
    const auto& pair = dcf::testing::RedisPair::get();
    const config::StoreSockets sockets{pair.volatile_socket(), pair.persistent_socket()};
    morlan::config::configure_store(path.string(), sockets);
    configure_store_sockets(sockets);
    return &config::ConfigHandler::instance();
  }();
  return *handler;
}

const redis_utils::RedisInterface& volatile_server() {
  static const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
  return ri;
}

const redis_utils::RedisInterface& persistent_server() {
  static const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().persistent_socket());
  return ri;
}

toolbox::Json stored_hash(const redis_utils::RedisInterface& ri, const std::string& key) {
  toolbox::Json out = toolbox::Json::object();
  for (auto& [field, value] : ri.hgetall(key, {.conversion = false})) {
    out[field.get<std::string>()] = value;
  }
  return out;
}

void ChargingStoreTest::SetUp() {
  config::ConfigHandler& store = charging_store();
  dcf::testing::RedisPair::get().flush_all();
  ASSERT_TRUE(config::testing::wait_until_listening(store, config::PtyType::CFG));
  ASSERT_TRUE(config::testing::wait_until_listening(store, config::PtyType::DYNAMIC));
}

}  // namespace dcf::evse::testing
