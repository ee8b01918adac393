#pragma once

#include <memory>
#include <string>

#include "src/bluetooth/blehandler.hpp"
#include "tests/external_pty/world.hpp"

namespace dcf::morlan::bluetooth::testing {

// The dispatcher on the external property interface's test world (the Redis pair, a station of
// two connectors, the real store, the reboot scheduler), with the live-record reads on the same
// servers. Made once per test process; reset() empties the servers and gives the connectors the
// device ids "DC0001" and "DC0002".
struct BleWorld {
  static BleWorld& get();
  void reset();
  // Stores the connector's device id as this very text.
  void set_device_id(int conn_id, const std::string& text);
  // The key of the connector's live charge record.
  static std::string live_record_key(int conn_id);

  dcf::config::testing::World& world;
  BLEMethodHandler& dispatcher;

 private:
  BleWorld();
};

}  // namespace dcf::morlan::bluetooth::testing
