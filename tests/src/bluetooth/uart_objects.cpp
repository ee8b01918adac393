/*
 * Builds the station's Bluetooth objects on one bus connection and registers them with BlueZ for
 * the tests. register_with_bluez has register_all run on the serving thread, then polls copies of
 * events taken on that same thread, so the vector needs no lock.
 */
#include "tests/src/bluetooth/uart_objects.hpp"

#include "bluetooth/bluez_names.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::morlan::bluetooth::testing {

namespace dbus = dcf::bluetooth::dbus;

// Members are initialised in the struct's declaration order, so phones and agent must stay
// declared ahead of the recorder and app that take them.
UartObjects::UartObjects(dbus::Connection& bus, const std::string& name,
                         dcf::bluetooth::CommandDispatcher& dispatcher,
                         const std::filesystem::path& record_file)
    : connection(bus),
      phones(record_file),
      agent(bus),
      recorder(bus, agent, phones),
      app(bus, name, dispatcher, phones),
      ad(bus, 0, name) {}

void UartObjects::register_all() {
  dbus::Address manager{"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent"};
  connection.call(manager, {dbus::Value::object_path(agent.get_path()),
                            dbus::Value::string(dcf::bluetooth::AGENT_CAPABILITY)});
  manager.member = "RequestDefaultAgent";
  connection.call(manager, {dbus::Value::object_path(agent.get_path())});
  const dbus::Value options = dbus::to_value(dbus::PropertyMap{});
  // Asynchronous because BlueZ reads the application's objects back before it answers; a blocking
  // call would keep this thread from serving them. The handlers capture this, so the object must
  // outlive both replies.
  connection.call_async(
      {"org.bluez", "/org/bluez/hci0", dcf::bluetooth::GATT_MANAGER_IFACE, "RegisterApplication"},
      {dbus::Value::object_path(app.get_path()), options},
      [this](dbus::Values) {
        agent.open_pairing_window();
        events.push_back("application registered");
      },
      [this](const dbus::DBusException& e) { events.push_back(e.what()); });
  connection.call_async(
      {"org.bluez", "/org/bluez/hci0", dcf::bluetooth::LE_ADVERTISING_MANAGER_IFACE,
       "RegisterAdvertisement"},
      {dbus::Value::object_path(ad.get_path()), options},
      [this](dbus::Values) { events.push_back("advertisement registered"); },
      [this](const dbus::DBusException& e) { events.push_back(e.what()); });
}

dcf::bluetooth::TxCharacteristic& UartObjects::tx() {
  // at() throws if nothing is there, but the cast is unchecked: TX must stay the first
  // characteristic of the first service.
  return static_cast<dcf::bluetooth::TxCharacteristic&>(*app.services.at(0)->characteristics.at(0));
}

std::vector<std::string> register_with_bluez(dcf::testing::ServingThread& serving,
                                             UartObjects& objects) {
  const auto events = [&] {
    return serving.call([&](dbus::Connection&) { return objects.events; });
  };
  serving.call([&](dbus::Connection&) {
    objects.register_all();
    return 0;
  });
  // Each registration adds one entry, its success or its error text, so a refusal also counts
  // towards the two.
  dcf::testing::wait_until([&] { return events().size() >= 2; });
  return events();
}

}  // namespace dcf::morlan::bluetooth::testing
