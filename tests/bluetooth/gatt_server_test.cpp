// GATT services and characteristics as a second connection on the bus sees them.
#include <gtest/gtest.h>

#include "bluetooth/gatt_server.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"

namespace {

using namespace dcf::bluetooth;
using dbus::Address;
using dbus::Connection;
using dbus::DBusException;
using dbus::PropertyMap;
using dbus::Value;
using dbus::Values;
using dcf::testing::PrivateBus;
using dcf::testing::ServingThread;

// A characteristic that redefines only reading and writing, as the UART characteristics do.
class EchoCharacteristic : public Characteristic {
 public:
  using Characteristic::Characteristic;
  dbus::Bytes ReadValue(const PropertyMap& options) override {
    read_options = options;
    return last;
  }
  void WriteValue(const dbus::Bytes& value, const PropertyMap&) override { last = value; }
  dbus::Bytes last{'n', 'o', 'n', 'e'};
  PropertyMap read_options;
};

class GattObjects : public ::testing::Test {
 protected:
  PrivateBus bus;
  ServingThread server;
  std::unique_ptr<Connection> client = Connection::open_system();

  Values call(const std::string& path, const std::string& interface, const std::string& member,
              const Values& args = {}) {
    return client->call({server.name(), path, interface, member}, args);
  }
  PropertyMap get_all(const std::string& path, const std::string& interface) {
    return dbus::to_property_map(
        call(path, DBUS_PROP_IFACE, "GetAll", {Value::string(interface)})[0]);
  }
  DBusException error_of(const std::string& path, const std::string& interface,
                         const std::string& member, const Values& args = {}) {
    try {
      call(path, interface, member, args);
    } catch (const DBusException& e) {
      return e;
    }
    ADD_FAILURE() << member << " at " << path << " was answered without error";
    return DBusException("", "");
  }
  // Names and D-Bus types of a property map, in order.
  static std::vector<std::pair<std::string, std::string>> shape(const PropertyMap& properties) {
    std::vector<std::pair<std::string, std::string>> s;
    for (const auto& [name, v] : properties) {
      s.emplace_back(name, v.signature());
    }
    return s;
  }
  template <typename T>
  void on_server(T work) {
    server.call([&](Connection&) {
      work();
      return 0;
    });
  }
};

TEST_F(GattObjects, PathsFollowTheIndices) {
  auto first = server.make<Service>(0u, "5000", true);
  auto twelfth = server.make<Service>(12u, "180f", false);
  auto chrc = server.make<Characteristic>(1u, "5001", std::vector<std::string>{"read"}, *first);
  EXPECT_EQ(first->path, "/org/bluez/example/service0");
  EXPECT_EQ(twelfth->path, "/org/bluez/example/service12");
  EXPECT_EQ(chrc->path, "/org/bluez/example/service0/char1");
  // Each answers at its own path.
  EXPECT_EQ(get_all("/org/bluez/example/service12", GATT_SERVICE_IFACE).front().second,
            Value::string("180f"));
  EXPECT_EQ(get_all("/org/bluez/example/service0/char1", GATT_CHRC_IFACE)[1].second,
            Value::string("5001"));
}

TEST_F(GattObjects, PropertyMapsWithTheirTypesInOrder) {
  auto service = server.make<Service>(0u, "5000", true);
  auto tx =
      server.make<Characteristic>(0u, "5001", std::vector<std::string>{"write", "read"}, *service);
  // No characteristic yet: still an array of object paths.
  EXPECT_EQ(get_all(service->path, GATT_SERVICE_IFACE),
            (PropertyMap{{"UUID", Value::string("5000")},
                         {"Primary", Value::boolean(true)},
                         {"Characteristics", Value::object_paths({})}}));
  on_server([&] { service->add_characteristic(tx); });
  const PropertyMap service_props = get_all(service->path, GATT_SERVICE_IFACE);
  EXPECT_EQ(shape(service_props), (std::vector<std::pair<std::string, std::string>>{
                                      {"UUID", "s"}, {"Primary", "b"}, {"Characteristics", "ao"}}));
  EXPECT_EQ(service_props[2].second, Value::object_paths({tx->path}));

  const PropertyMap chrc_props = get_all(tx->path, GATT_CHRC_IFACE);
  EXPECT_EQ(shape(chrc_props),
            (std::vector<std::pair<std::string, std::string>>{
                {"Service", "o"}, {"UUID", "s"}, {"Flags", "as"}, {"Descriptors", "ao"}}));
  EXPECT_EQ(chrc_props, (PropertyMap{{"Service", Value::object_path("/org/bluez/example/service0")},
                                     {"UUID", Value::string("5001")},
                                     {"Flags", Value::strings({"write", "read"})},
                                     {"Descriptors", Value::object_paths({})}}));
  // get_properties has the one outer level that GetAll leaves out.
  const auto described = server.call([&](Connection&) { return service->get_properties(); });
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].first, GATT_SERVICE_IFACE);
  EXPECT_EQ(described[0].second, service_props);
}

TEST_F(GattObjects, CharacteristicsListedAsAddedTwiceLateOrNever) {
  auto service = server.make<Service>(0u, "5000", true);
  auto a = server.make<Characteristic>(0u, "5001", std::vector<std::string>{"read"}, *service);
  auto b = server.make<Characteristic>(1u, "5002", std::vector<std::string>{"write"}, *service);
  auto stray = server.make<Characteristic>(2u, "5003", std::vector<std::string>{"read"}, *service);
  on_server([&] {
    service->add_characteristic(a);
    service->add_characteristic(a);
  });
  EXPECT_EQ(get_all(service->path, GATT_SERVICE_IFACE)[2].second,
            Value::object_paths({a->path, a->path}));
  on_server([&] { service->add_characteristic(b); });
  EXPECT_EQ(get_all(service->path, GATT_SERVICE_IFACE)[2].second,
            Value::object_paths({a->path, a->path, b->path}));
  // Never added: not listed, yet it names its service.
  EXPECT_EQ(get_all(stray->path, GATT_CHRC_IFACE)[0].second, Value::object_path(service->path));
  EXPECT_EQ(server.call([&](Connection&) { return service->get_characteristics().size(); }), 3u);
}

TEST_F(GattObjects, GetAllRefusesEveryOtherInterfaceWithoutMessage) {
  auto service = server.make<Service>(0u, "5000", true);
  auto chrc = server.make<Characteristic>(0u, "5001", std::vector<std::string>{"read"}, *service);
  const struct {
    std::string path;
    std::string interface;
  } refused[] = {
      {service->path, GATT_CHRC_IFACE},
      {service->path, ""},
      {service->path, "org.bluez.gattservice1"},
      {service->path, "ORG.BLUEZ.GATTSERVICE1"},
      {service->path, DBUS_PROP_IFACE},
      {chrc->path, GATT_SERVICE_IFACE},
      {chrc->path, "org.bluez.GattCharacteristic1 "},
      {chrc->path, GATT_DESC_IFACE},
  };
  for (const auto& r : refused) {
    const DBusException e =
        error_of(r.path, DBUS_PROP_IFACE, "GetAll", {Value::string(r.interface)});
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.InvalidArgs") << r.path << " " << r.interface;
    EXPECT_EQ(e.message(), "") << r.path << " " << r.interface;
  }
  // Of the properties interface only GetAll is served.
  for (const auto& path : {service->path, chrc->path}) {
    EXPECT_EQ(error_of(path, DBUS_PROP_IFACE, "Get",
                       {Value::string(GATT_SERVICE_IFACE), Value::string("UUID")})
                  .name(),
              "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(error_of(path, DBUS_PROP_IFACE, "Set",
                       {Value::string(GATT_SERVICE_IFACE), Value::string("UUID"),
                        Value::variant(Value::string("x"))})
                  .name(),
              "org.freedesktop.DBus.Error.UnknownMethod");
  }
  // A service answers nothing on its own GATT interface.
  EXPECT_EQ(
      error_of(service->path, GATT_SERVICE_IFACE, "ReadValue", {dbus::to_value(PropertyMap{})})
          .name(),
      "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(GattObjects, DefaultOperationsSayItOnStandardOutputAndRefuse) {
  auto service = server.make<Service>(0u, "5000", true);
  auto chrc = server.make<Characteristic>(0u, "5001", std::vector<std::string>{"read"}, *service);
  const Value options = dbus::to_value(PropertyMap{{"offset", Value::uint16(0)}});
  const struct {
    const char* member;
    Values args;
    const char* line;
  } cases[] = {
      {"ReadValue", {options}, "Default ReadValue called, returning error\n"},
      {"WriteValue",
       {Value::bytes({'a'}), options},
       "Default WriteValue called, returning error\n"},
      {"StartNotify", {}, "Default StartNotify called, returning error\n"},
      {"StopNotify", {}, "Default StopNotify called, returning error\n"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the object stays usable
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      const DBusException e = error_of(chrc->path, GATT_CHRC_IFACE, c.member, c.args);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.member;
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.member;
      EXPECT_EQ(e.name(), "org.bluez.Error.NotSupported") << c.member;
      EXPECT_EQ(e.message(), "") << c.member;
    }
  }
}

TEST_F(GattObjects, ARedefinitionAnswersUnderTheInheritedDeclaration) {
  auto service = server.make<Service>(0u, "5000", true);
  auto echo = server.make<EchoCharacteristic>(0u, "5001", std::vector<std::string>{"read", "write"},
                                              *service);
  const Value options =
      dbus::to_value(PropertyMap{{"offset", Value::uint16(3)}, {"mtu", Value::uint16(23)}});
  EXPECT_EQ(call(echo->path, GATT_CHRC_IFACE, "ReadValue", {options}),
            (Values{Value::bytes({'n', 'o', 'n', 'e'})}));
  EXPECT_EQ(call(echo->path, GATT_CHRC_IFACE, "WriteValue", {Value::bytes({'h', 'i'}), options}),
            Values{});
  EXPECT_EQ(call(echo->path, GATT_CHRC_IFACE, "ReadValue", {options}),
            (Values{Value::bytes({'h', 'i'})}));
  EXPECT_EQ(server.call([&](Connection&) { return echo->read_options; }),
            dbus::to_property_map(options));
  // What it does not redefine still refuses; what does not fit the declaration never reaches it.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(error_of(echo->path, GATT_CHRC_IFACE, "StartNotify").name(),
            "org.bluez.Error.NotSupported");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Default StartNotify called, returning error\n");
  const DBusException bad =
      error_of(echo->path, GATT_CHRC_IFACE, "WriteValue", {Value::bytes({1})});
  EXPECT_EQ(bad.name(), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_NE(bad.message().find("expecting 'aya{sv}'"), std::string::npos) << bad.message();

  const std::string xml =
      call(echo->path, "org.freedesktop.DBus.Introspectable", "Introspect")[0].as_string();
  for (const char* part : {"<interface name=\"org.bluez.GattCharacteristic1\">\n"
                           "    <method name=\"ReadValue\">\n"
                           "      <arg name=\"options\" type=\"a{sv}\" direction=\"in\"/>\n"
                           "      <arg type=\"ay\" direction=\"out\"/>\n"
                           "    </method>\n"
                           "    <method name=\"WriteValue\">\n"
                           "      <arg name=\"value\" type=\"ay\" direction=\"in\"/>\n"
                           "      <arg name=\"options\" type=\"a{sv}\" direction=\"in\"/>\n"
                           "    </method>\n"
                           "    <method name=\"StartNotify\">\n"
                           "    </method>\n"
                           "    <method name=\"StopNotify\">\n"
                           "    </method>\n"
                           "  </interface>",
                           "<interface name=\"org.freedesktop.DBus.Properties\">\n"
                           "    <method name=\"GetAll\">\n"
                           "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
                           "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
                           "    </method>\n"
                           "    <signal name=\"PropertiesChanged\">\n"
                           "      <arg name=\"interface\" type=\"s\"/>\n"
                           "      <arg name=\"changed\" type=\"a{sv}\"/>\n"
                           "      <arg name=\"invalidated\" type=\"as\"/>\n"
                           "    </signal>\n"
                           "  </interface>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << "missing:\n" << part << "\nin:\n" << xml;
  }
}

TEST_F(GattObjects, PropertiesChangedIsTheStandardSignal) {
  auto service = server.make<Service>(0u, "5000", true);
  auto chrc = server.make<Characteristic>(0u, "5001", std::vector<std::string>{"read"}, *service);
  ServingThread listener;
  std::promise<std::string> heard;
  auto subscription = listener.call([&](Connection& c) {
    return std::make_shared<dbus::Subscription>(
        c.subscribe({server.name(), chrc->path, DBUS_PROP_IFACE, "PropertiesChanged", ""},
                    [&](const dbus::Signal& s) { heard.set_value(dbus::repr(s.args)); }));
  });
  on_server([&] {
    chrc->PropertiesChanged(GATT_CHRC_IFACE, {{"Value", Value::bytes({1})}}, {"Flags"});
  });
  EXPECT_EQ(heard.get_future().get(),
            "'org.bluez.GattCharacteristic1', {'Value': b'\\x01'}, ['Flags']");
  listener.call([&](Connection&) {
    subscription.reset();
    return 0;
  });
}

}  // namespace
