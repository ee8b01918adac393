/*
 * Builds one configuration store per test process on the test Redis servers and brings it back to
 * a fresh state for each test. The first call of `charging_store` writes the station's file,
 * points the store and the charging records at the servers, and creates the handler; later calls
 * return the same one. The fixture empties servers and keeps, initializes the store, then waits
 * for its listeners.
 */
#include "tests/src/evse/charging_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "src/config/store_setup.hpp"
#include "src/evse/meter/synced_keep.hpp"
#include "src/evse/store_sockets.hpp"
#include "src/utils/installation_settings.hpp"
#include "tests/config/change_recorder.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::evse::testing {

config::ConfigHandler& charging_store() {
  // Runs once per process. If it throws, the static stays unset and the next call tries again.
  static config::ConfigHandler* handler = [] {
    ::setenv(utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
    // Static, so the folder outlives this lambda and the file's path stays valid for the store.
    static dcf::testing::TempDir dir("dcf-evse");
    // The example static file of the station, for two connectors.
    std::string text = dcf::testing::read_file(DCF_SOURCE_DIR "/resources/config_static.cfg");
    const size_t count = text.find("n_connectors = 1");
    if (count == std::string::npos) {
      throw std::runtime_error("the example static file no longer names one connector");
    }
    // 16 is the length of "n_connectors = 1", so exactly the found text is replaced.
    text.replace(count, 16, "n_connectors = 2");
    text += "\n[INTERNAL1]\ninst_type = 1\n\n[IOT1]\ndevice_id =\nsastoken =\n";
    const auto path = dir.write("config_static.cfg", text);
    toolbox::NumConnectors::setup(path.string());
    const auto& pair = dcf::testing::RedisPair::get();
    const config::StoreSockets sockets{pair.volatile_socket(), pair.persistent_socket()};
    morlan::config::configure_store(path.string(), sockets);
    configure_store_sockets(sockets);
    SyncedKeep::configure_folder(synced_keep_folder());
    // Asked for last, once the sockets and the static file are configured.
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
  // Starts as an object, so a key that does not exist gives {} and not null.
  toolbox::Json out = toolbox::Json::object();
  for (auto& [field, value] : ri.hgetall(key, {.conversion = false})) {
    out[field.get<std::string>()] = value;
  }
  return out;
}

const std::filesystem::path& synced_keep_folder() {
  static dcf::testing::TempDir dir("dcf-evse-data");
  return dir.path();
}

void remove_synced_keeps() {
  for (const auto& entry : std::filesystem::directory_iterator(synced_keep_folder())) {
    std::filesystem::remove(entry.path());
  }
}

config::ConfigHandler& fresh_charging_store() {
  config::ConfigHandler& store = charging_store();
  // Emptied before `initialize`, which stores the defaults; the other way round they would be
  // wiped.
  dcf::testing::RedisPair::get().flush_all();
  remove_synced_keeps();
  // Its lines on every property filled in are kept off the output.
  const dcf::testing::LogCapture quiet("ConfigHandler");
  store.initialize();
  return store;
}

void ChargingStoreTest::SetUp() {
  config::ConfigHandler& store = fresh_charging_store();
  // A change made before a listener is ready could go unnoticed. A failed ASSERT here also keeps
  // the test body from running.
  ASSERT_TRUE(config::testing::wait_until_listening(store, config::PtyType::CFG));
  ASSERT_TRUE(config::testing::wait_until_listening(store, config::PtyType::DYNAMIC));
}

}  // namespace dcf::evse::testing
