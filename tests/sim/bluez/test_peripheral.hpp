#pragma once

#include <string>
#include <vector>

#include "bluetooth/advertisement.hpp"
#include "bluetooth/gatt_server.hpp"

// A small application of the tests' own that talks to the fake BlueZ as a peripheral does: an
// agent, a GATT application with one service and two characteristics, an advertisement.
namespace dcf::testing {

namespace dbus = bluetooth::dbus;

// Answers RequestConfirmation and, when it `authorizes`, RequestAuthorization; without it the
// bus answers that method UnknownMethod, as it does for an agent that lacks it. Notes the
// passkeys it is to show and BlueZ's Cancels.
class TestAgent : public dbus::ExportedObject {
 public:
  TestAgent(dbus::Connection& bus, bool authorizes) : ExportedObject(bus, "/test/agent") {
    declare_method({bluetooth::AGENT_INTERFACE,
                    "DisplayPasskey",
                    "ouq",
                    {"device", "passkey", "entered"},
                    "",
                    {},
                    [this](dbus::MethodCall& call) -> dbus::Values {
                      confirmations.push_back(call.arg(0).as_string() + " shown " +
                                              std::to_string(call.arg(1).as_uint32()));
                      return {};
                    }});
    declare_method(
        {bluetooth::AGENT_INTERFACE, "Cancel", "", {}, "", {}, [this](dbus::MethodCall&) {
           confirmations.push_back("cancel");
           return dbus::Values{};
         }});
    if (authorizes) {
      declare_method({bluetooth::AGENT_INTERFACE,
                      "RequestAuthorization",
                      "o",
                      {"device"},
                      "",
                      {},
                      [this](dbus::MethodCall& call) -> dbus::Values {
                        confirmations.push_back(call.arg(0).as_string() + " authorized");
                        return {};
                      }});
    }
    declare_method({bluetooth::AGENT_INTERFACE,
                    "RequestConfirmation",
                    "ou",
                    {"device", "passkey"},
                    "",
                    {},
                    [this](dbus::MethodCall& call) -> dbus::Values {
                      confirmations.push_back(call.arg(0).as_string() + " " +
                                              std::to_string(call.arg(1).as_uint32()));
                      if (reject) {
                        throw dbus::DBusException("org.bluez.Error.Rejected", "not now");
                      }
                      return {};
                    }});
  }
  std::vector<std::string> confirmations;
  bool reject = false;
};

// Holds a value; reads answer it from the requested offset unless told to ignore offsets.
class ValueCharacteristic : public bluetooth::Characteristic {
 public:
  using Characteristic::Characteristic;
  dbus::Bytes ReadValue(const dbus::PropertyMap& options) override {
    const dbus::Value* offset = dbus::find(options, "offset");
    const std::size_t from = offset != nullptr && honour_offset ? offset->as_uint16() : 0;
    return dbus::Bytes(value.begin() + static_cast<std::ptrdiff_t>(std::min(from, value.size())),
                       value.end());
  }
  void WriteValue(const dbus::Bytes& bytes, const dbus::PropertyMap& options) override {
    value = bytes;
    write_options = dbus::repr(dbus::to_value(options));
    writes.push_back(dbus::repr(dbus::Value::bytes(bytes)) + " " + write_options);
  }
  dbus::Bytes value;
  bool honour_offset = true;
  std::string write_options;        // of the last write
  std::vector<std::string> writes;  // each write's value and options
};

class TestApplication : public dbus::ExportedObject {
 public:
  TestApplication(dbus::Connection& bus, std::string path) : ExportedObject(bus, std::move(path)) {
    declare_method({bluetooth::DBUS_OM_IFACE,
                    "GetManagedObjects",
                    "",
                    {},
                    "a{oa{sa{sv}}}",
                    {},
                    [this](dbus::MethodCall&) -> dbus::Values {
                      events.push_back("listed");
                      std::vector<std::pair<dbus::Value, dbus::Value>> entries;
                      for (const auto& s : services) {
                        entries.emplace_back(dbus::Value::object_path(s->get_path()),
                                             dbus::to_value(s->get_properties()));
                        for (const auto& c : s->get_characteristics()) {
                          entries.emplace_back(dbus::Value::object_path(c->get_path()),
                                               dbus::to_value(c->get_properties()));
                        }
                      }
                      return {dbus::Value::dict("o", "a{sa{sv}}", std::move(entries))};
                    }});
  }
  std::vector<std::shared_ptr<bluetooth::Service>> services;
  std::vector<std::string> events;
};

// The whole application, made on the serving thread.
struct TestPeripheral {
  explicit TestPeripheral(dbus::Connection& bus, const std::string& app_path = "/app",
                          bool authorizes = false)
      : connection(bus),
        agent(bus, authorizes),
        app(bus, app_path),
        service(std::make_shared<bluetooth::Service>(bus, 0, "5000", true)),
        tx(std::make_shared<ValueCharacteristic>(
            bus, 0, "5001", std::vector<std::string>{"encrypt-write", "encrypt-read"}, *service)),
        rx(std::make_shared<ValueCharacteristic>(
            bus, 1, "5002", std::vector<std::string>{"write-without-response", "write"}, *service)),
        ad(bus, 0, "peripheral") {
    service->add_characteristic(tx);
    service->add_characteristic(rx);
    app.services.push_back(service);
    ad.add_service_uuid("5000");
    ad.add_local_name("DC0001");
    ad.include_tx_power = true;
  }

  // The agent, synchronously: BlueZ calls nothing back meanwhile.
  void register_agent() {
    const dbus::Address manager{"org.bluez", "/org/bluez", "org.bluez.AgentManager1", ""};
    dbus::Address to = manager;
    to.member = "RegisterAgent";
    connection.call(to,
                    {dbus::Value::object_path("/test/agent"), dbus::Value::string("DisplayYesNo")});
    to.member = "RequestDefaultAgent";
    connection.call(to, {dbus::Value::object_path("/test/agent")});
  }

  // Application and advertisement, asynchronously and one right after the other; the outcomes
  // land in app.events.
  void register_async() {
    const dbus::Value options = dbus::to_value(dbus::PropertyMap{});
    connection.call_async(
        {"org.bluez", "/org/bluez/hci0", bluetooth::GATT_MANAGER_IFACE, "RegisterApplication"},
        {dbus::Value::object_path(app.object_path()), options},
        [this](dbus::Values) { app.events.push_back("application registered"); },
        [this](const dbus::DBusException& e) {
          app.events.push_back(std::string("application: ") + e.what());
        });
    connection.call_async(
        {"org.bluez", "/org/bluez/hci0", bluetooth::LE_ADVERTISING_MANAGER_IFACE,
         "RegisterAdvertisement"},
        {dbus::Value::object_path(ad.get_path()), options},
        [this](dbus::Values) { app.events.push_back("advertisement registered"); },
        [this](const dbus::DBusException& e) {
          app.events.push_back(std::string("advertisement: ") + e.what());
        });
  }

  dbus::Connection& connection;
  TestAgent agent;
  TestApplication app;
  std::shared_ptr<bluetooth::Service> service;
  std::shared_ptr<ValueCharacteristic> tx;
  std::shared_ptr<ValueCharacteristic> rx;
  bluetooth::Advertisement ad;
};

}  // namespace dcf::testing
