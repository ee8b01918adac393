/*
 * Builds station setups in layers: the static file's text goes into the cloud setup, which the
 * full setup extends with stored settings and services. Devices and keys pair up by index, and
 * that index is also the number in the IOT section names, so both lists must keep the same length
 * and order.
 */
#include "tests/app/cloud_station.hpp"

#include <regex>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hub_simulator.hpp"

namespace dcf::testing::station {

const std::vector<std::string>& cloud_devices() {
  static const std::vector<std::string> devices = {"station-0", "station-1"};
  return devices;
}

const std::vector<std::string>& cloud_keys() {
  static const std::vector<std::string> keys = {TEST_KEY_A, TEST_KEY_B};
  return keys;
}

std::string cloud_static_cfg() {
  std::string text =
      read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static_two_connectors.cfg");
  // Matches only an empty value that fills its line; otherwise the text passes through unchanged,
  // with no error.
  text = std::regex_replace(text, std::regex("\niothub =\n"), "\niothub = localhost\n");
  for (std::size_t conn = 0; conn < cloud_devices().size(); ++conn) {
    const std::string n = std::to_string(conn);
    // The brackets are escaped, or they would form a character class. For connector 1 the empty
    // [IOT1] entries receive station-1 and the second key. A dollar sign in a replacement value
    // would be read as a format reference.
    text = std::regex_replace(text, std::regex("\\[IOT" + n + "\\]\ndevice_id =\nsastoken =\n"),
                              "[IOT" + n + "]\ndevice_id = " + cloud_devices()[conn] +
                                  "\nsastoken = " + cloud_keys()[conn] + "\n");
  }
  return text;
}

StationSetup cloud_setup(const std::string& sim_dir, const std::string& ca_dir) {
  StationSetup setup;
  setup.static_cfg = cloud_static_cfg();
  setup.sim_dir = sim_dir;
  std::vector<std::pair<std::string, std::string>> devices;
  for (std::size_t conn = 0; conn < cloud_devices().size(); ++conn) {
    devices.emplace_back(cloud_devices()[conn], cloud_keys()[conn]);
  }
  setup.hub = StationHub{devices, ca_dir};
  return setup;
}

StationSetup every_service_setup(const std::string& sim_dir, const std::string& ca_dir,
                                 const std::string& central_dir) {
  StationSetup setup = cloud_setup(sim_dir, ca_dir);
  setup.stored = {{"cfg:BASIC.ocpp", "1"}, {"cfg:RFID.antenna_gain", "4"}};
  setup.stored_fields = {
      {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
      {"OCPP:keys", "ID", "emulator"}};
  setup.central_system = StationCentralSystem{central_dir};
  setup.bluez = true;
  return setup;
}

}  // namespace dcf::testing::station
