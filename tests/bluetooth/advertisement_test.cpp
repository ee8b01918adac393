// The LE advertisement as BlueZ reads it through a second connection on the bus.
#include <gtest/gtest.h>

#include "bluetooth/advertisement.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"

namespace {

using namespace dcf::bluetooth;
using dbus::Connection;
using dbus::DBusException;
using dbus::PropertyMap;
using dbus::Value;
using dcf::testing::LogCapture;
using dcf::testing::PrivateBus;
using dcf::testing::ServingThread;

// A derived advertisement logs on its own class's logger, as the UART one does.
class PeripheralAdvertisement : public Advertisement {
 public:
  PeripheralAdvertisement(Connection& bus, unsigned index)
      : Advertisement(bus, index, "peripheral", "PeripheralAdvertisement") {
    add_service_uuid("5000");
    add_local_name("DC0001_DC0002");
    include_tx_power = true;
  }
};

class LeAdvertisement : public ::testing::Test {
 protected:
  PrivateBus bus;
  ServingThread server;
  std::unique_ptr<Connection> client = Connection::open_system();

  PropertyMap get_all(const std::string& path,
                      const std::string& interface = LE_ADVERTISEMENT_IFACE) {
    return dbus::to_property_map(client->call({server.name(), path, DBUS_PROP_IFACE, "GetAll"},
                                              {Value::string(interface)})[0]);
  }
  static std::vector<std::string> names(const PropertyMap& properties) {
    std::vector<std::string> n;
    for (const auto& [name, v] : properties) {
      n.push_back(name + ":" + v.signature());
    }
    return n;
  }
  template <typename T>
  void on_server(T work) {
    server.call([&](Connection&) {
      work();
      return 0;
    });
  }
};

TEST_F(LeAdvertisement, FreshOnlyTypeThenEveryFieldInOrderWithItsType) {
  auto ad = server.make<Advertisement>(0u, "broadcast");
  EXPECT_EQ(ad->path, "/org/bluez/example/advertisement0");
  EXPECT_EQ(get_all(ad->path), (PropertyMap{{"Type", Value::string("broadcast")}}));
  // Filled in another order than the properties list them.
  on_server([&] {
    ad->add_data(0x26, {1, 2});
    ad->include_tx_power = false;
    ad->add_local_name("name");
    ad->add_service_data("9999", {3});
    ad->add_manufacturer_data(0xffff, {0x70, 0x74});
    ad->add_solicit_uuid("180d");
    ad->add_service_uuid("5000");
  });
  const PropertyMap all = get_all(ad->path);
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"Type:s", "ServiceUUIDs:as", "SolicitUUIDs:as",
                                      "ManufacturerData:a{qv}", "ServiceData:a{sv}", "LocalName:s",
                                      "IncludeTxPower:b", "Data:a{yv}"}));
  EXPECT_EQ(dbus::repr(dbus::to_value(all)),
            "{'Type': 'broadcast', 'ServiceUUIDs': ['5000'], 'SolicitUUIDs': ['180d'], "
            "'ManufacturerData': {65535: b'pt'}, 'ServiceData': {'9999': b'\\x03'}, "
            "'LocalName': 'name', 'IncludeTxPower': False, 'Data': {38: b'\\x01\\x02'}}");
  // Dictionary values are byte arrays inside variants.
  EXPECT_EQ(all[3].second.elements()[0].value().content().signature(), "ay");
}

TEST_F(LeAdvertisement, AbsentEmptyRepeatedAndReplaced) {
  auto ad = server.make<Advertisement>(12u, "peripheral");
  EXPECT_EQ(ad->path, "/org/bluez/example/advertisement12");
  on_server([&] {
    ad->service_uuids = std::vector<std::string>{};  // empty is sent, absent is not
    ad->manufacturer_data.emplace();
  });
  EXPECT_EQ(get_all(ad->path), (PropertyMap{{"Type", Value::string("peripheral")},
                                            {"ServiceUUIDs", Value::strings({})},
                                            {"ManufacturerData", Value::dict("q", "v", {})}}));
  on_server([&] {
    ad->add_service_uuid("5000");
    ad->add_service_uuid("5000");
    ad->add_manufacturer_data(1, {1});
    ad->add_manufacturer_data(2, {2});
    ad->add_manufacturer_data(1, {9, 9});
    ad->add_local_name("first");
    ad->add_local_name("second");
    ad->add_data(1, {1});
    ad->add_data(1, {});
    ad->add_service_data("5000", {1});
    ad->add_service_data("5000", {2});
  });
  EXPECT_EQ(dbus::repr(dbus::to_value(get_all(ad->path))),
            "{'Type': 'peripheral', 'ServiceUUIDs': ['5000', '5000'], "
            "'ManufacturerData': {1: b'\\t\\t', 2: b'\\x02'}, 'ServiceData': {'5000': b'\\x02'}, "
            "'LocalName': 'second', 'Data': {1: b''}}");
}

TEST_F(LeAdvertisement, DebugLinesOfGetAllAndRelease) {
  auto ad = server.make<PeripheralAdvertisement>(0u);
  LogCapture log("PeripheralAdvertisement");  // after the logger got its configured level
  EXPECT_EQ(names(get_all(ad->path)),
            (std::vector<std::string>{"Type:s", "ServiceUUIDs:as", "LocalName:s",
                                      "IncludeTxPower:b", "Includes:as"}));
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "/org/bluez/example/advertisement0 GetAll",
          "get_properties returns {'org.bluez.LEAdvertisement1': {'Type': 'peripheral', "
          "'ServiceUUIDs': ['5000'], 'LocalName': 'DC0001_DC0002', 'IncludeTxPower': True, "
          "'Includes': ['tx-power']}}",
          "returning props: {'Type': 'peripheral', 'ServiceUUIDs': ['5000'], "
          "'LocalName': 'DC0001_DC0002', 'IncludeTxPower': True, 'Includes': ['tx-power']}"}));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, dcf::log::DEBUG);
  }

  // Any other interface: the first line, then the refusal without message; nothing changes.
  for (const std::string& interface :
       {std::string(DBUS_PROP_IFACE), std::string(""), std::string("org.bluez.leadvertisement1")}) {
    log.clear();
    try {
      get_all(ad->path, interface);
      ADD_FAILURE() << "answered for " << interface;
    } catch (const DBusException& e) {
      EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.InvalidArgs");
      EXPECT_EQ(e.message(), "");
    }
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"/org/bluez/example/advertisement0 GetAll"}));
  }

  log.clear();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(client->call({server.name(), ad->path, LE_ADVERTISEMENT_IFACE, "Release"}).empty());
  }
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>(2, "/org/bluez/example/advertisement0 Release")));
  EXPECT_EQ(get_all(ad->path).size(), 5u);  // still exported and answering
  // Nothing else is exported.
  try {
    client->call({server.name(), ad->path, DBUS_PROP_IFACE, "Get"},
                 {Value::string(LE_ADVERTISEMENT_IFACE), Value::string("Type")});
    ADD_FAILURE() << "Get was answered";
  } catch (const DBusException& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.UnknownMethod");
  }
}

}  // namespace
