// What the fake BlueZ accepts of an application's listing, an advertisement and a central's
// access, as BlueZ decides it.
#include <gtest/gtest.h>

#include "bluetooth/dbus/error.hpp"
#include "sim/bluez/gatt_rules.hpp"

namespace {

using namespace dcf::sim::bluez;
using dcf::bluetooth::dbus::DBusException;
using dcf::bluetooth::dbus::InterfaceMap;
using dcf::bluetooth::dbus::PropertyMap;
using dcf::bluetooth::dbus::Value;

const char* SERVICE = "/org/bluez/example/service0";

PropertyMap service_props(const char* uuid = "5000") {
  return {{"UUID", Value::string(uuid)},
          {"Primary", Value::boolean(true)},
          {"Characteristics", Value::object_paths({})}};
}

PropertyMap chrc_props(const char* service, std::vector<std::string> flags,
                       const char* uuid = "5001") {
  return {{"Service", Value::object_path(service)},
          {"UUID", Value::string(uuid)},
          {"Flags", Value::strings(flags)},
          {"Descriptors", Value::object_paths({})}};
}

Value listing(std::vector<std::pair<std::string, InterfaceMap>> objects) {
  std::vector<std::pair<Value, Value>> entries;
  for (auto& [path, interfaces] : objects) {
    entries.emplace_back(Value::object_path(path), dcf::bluetooth::dbus::to_value(interfaces));
  }
  return Value::dict("o", "a{sa{sv}}", std::move(entries));
}

std::string refusal(const std::function<void()>& check) {
  try {
    check();
  } catch (const DBusException& e) {
    return e.name() + ": " + e.message();
  }
  return "accepted";
}

TEST(FakeBluezRules, ApplicationListings) {
  const std::string chrc = std::string(SERVICE) + "/char0";
  const auto good = listing({{SERVICE, {{"org.bluez.GattService1", service_props()}}},
                             {chrc,
                              {{"org.bluez.GattCharacteristic1",
                                chrc_props(SERVICE, {"encrypt-write", "encrypt-read"})}}}});
  const GattApplication app = read_application(good);
  EXPECT_EQ(app.services, std::vector<std::string>{SERVICE});
  ASSERT_EQ(app.characteristics.size(), 1u);
  EXPECT_EQ(app.characteristics[0].path, chrc);
  EXPECT_EQ(app.characteristics[0].flags,
            (std::vector<std::string>{"encrypt-write", "encrypt-read"}));

  PropertyMap no_primary = service_props();
  no_primary.erase(no_primary.begin() + 1);
  PropertyMap primary_text = service_props();
  primary_text[1].second = Value::string("yes");
  const struct {
    const char* why;
    Value listing;
    const char* outcome;
  } cases[] = {
      {"no object", listing({}), "org.bluez.Error.Failed: No valid service object found"},
      {"no primary", listing({{SERVICE, {{"org.bluez.GattService1", no_primary}}}}),
       "org.bluez.Error.InvalidArguments: Invalid arguments in method call: service "
       "/org/bluez/example/service0 has no Primary"},
      {"primary of another type", listing({{SERVICE, {{"org.bluez.GattService1", primary_text}}}}),
       "org.bluez.Error.InvalidArguments: Invalid arguments in method call: service "
       "/org/bluez/example/service0: Primary is 's', not 'b'"},
      {"bad UUID", listing({{SERVICE, {{"org.bluez.GattService1", service_props("50")}}}}),
       "org.bluez.Error.InvalidArguments: Invalid arguments in method call: service "
       "/org/bluez/example/service0: '50' is no UUID"},
      {"unlisted service",
       listing({{SERVICE, {{"org.bluez.GattService1", service_props()}}},
                {chrc, {{"org.bluez.GattCharacteristic1", chrc_props("/other", {"read"})}}}}),
       "org.bluez.Error.InvalidArguments: Invalid arguments in method call: characteristic "
       "/org/bluez/example/service0/char0 names the unlisted service /other"},
      {"unknown flag",
       listing(
           {{SERVICE, {{"org.bluez.GattService1", service_props()}}},
            {chrc, {{"org.bluez.GattCharacteristic1", chrc_props(SERVICE, {"read", "Read"})}}}}),
       "org.bluez.Error.InvalidArguments: Invalid arguments in method call: characteristic "
       "/org/bluez/example/service0/char0 has the unknown flag 'Read'"},
      {"no flag",
       listing({{SERVICE, {{"org.bluez.GattService1", service_props()}}},
                {chrc, {{"org.bluez.GattCharacteristic1", chrc_props(SERVICE, {})}}}}),
       "org.bluez.Error.InvalidArguments: Invalid arguments in method call: characteristic "
       "/org/bluez/example/service0/char0 has no flags"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { read_application(c.listing); }), c.outcome) << c.why;
  }
  // A characteristic listed before its service is still its service's.
  EXPECT_EQ(refusal([&] {
              read_application(listing(
                  {{chrc, {{"org.bluez.GattCharacteristic1", chrc_props(SERVICE, {"read"})}}},
                   {SERVICE, {{"org.bluez.GattService1", service_props()}}}}));
            }),
            "accepted");
}

// Each case by the LEAdvertisement1 document: what is refused, and of what is accepted, which
// includes are taken and which properties are not read at all.
TEST(FakeBluezRules, Advertisements) {
  const Value bytes_variant = Value::variant(Value::bytes({1}));
  const auto peripheral = [](PropertyMap more) {
    more.insert(more.begin(), {"Type", Value::string("peripheral")});
    return more;
  };
  const struct {
    const char* why;
    PropertyMap properties;
    const char* outcome;  // "includes <a,b> ignored <c,d>", or the refusal's fault
  } cases[] = {
      {"type only", peripheral({}), "includes  ignored "},
      {"the flag of old: not read",
       peripheral({{"ServiceUUIDs", Value::strings({"5000"})},
                   {"LocalName", Value::string("DC0001")},
                   {"IncludeTxPower", Value::boolean(true)}}),
       "includes  ignored IncludeTxPower"},
      {"the TX power as an include, the flag beside it",
       peripheral({{"LocalName", Value::string("DC0001")},
                   {"IncludeTxPower", Value::boolean(true)},
                   {"Includes", Value::strings({"tx-power", "tx-power"})}}),
       "includes tx-power ignored IncludeTxPower"},
      {"every byte field",
       {{"Type", Value::string("broadcast")},
        {"ManufacturerData", Value::dict("q", "v", {{Value::uint16(1), bytes_variant}})},
        {"ServiceData", Value::dict("s", "v", {{Value::string("180f"), bytes_variant}})},
        {"Data", Value::dict("y", "v", {{Value::byte(0x26), bytes_variant}})},
        {"ScanResponseData", Value::dict("y", "v", {{Value::byte(0x26), bytes_variant}})}},
       "includes  ignored "},
      {"parameters in range",
       peripheral({{"Discoverable", Value::boolean(true)},
                   {"SecondaryChannel", Value::string("Coded")},
                   {"MinInterval", Value::uint32(20)},
                   {"MaxInterval", Value::uint32(10485000)},
                   {"TxPower", Value::int16(-127)},
                   {"Includes", Value::strings({"appearance", "local-name"})}}),
       "includes appearance,local-name ignored "},
      {"no type", {{"LocalName", Value::string("x")}}, "Type must be"},
      {"unknown type", {{"Type", Value::string("central")}}, "Type must be"},
      {"a listed property of another type", peripheral({{"LocalName", Value::uint16(1)}}),
       "LocalName is 'q', not 's'"},
      {"includes of another type", peripheral({{"Includes", Value::string("tx-power")}}),
       "Includes is 's', not 'as'"},
      {"an include not supported", peripheral({{"Includes", Value::strings({"TxPower"})}}),
       "'TxPower' is no supported include"},
      {"the name twice",
       peripheral(
           {{"LocalName", Value::string("x")}, {"Includes", Value::strings({"local-name"})}}),
       "'local-name' is included beside LocalName"},
      {"discoverable broadcast",
       {{"Type", Value::string("broadcast")}, {"DiscoverableTimeout", Value::uint16(5)}},
       "DiscoverableTimeout is not for a broadcast"},
      {"interval too short", peripheral({{"MinInterval", Value::uint32(19)}}),
       "MinInterval is outside"},
      {"intervals crossed",
       peripheral({{"MinInterval", Value::uint32(200)}, {"MaxInterval", Value::uint32(100)}}),
       "MinInterval is above MaxInterval"},
      {"power too high", peripheral({{"TxPower", Value::int16(21)}}), "TxPower is outside"},
      {"unknown channel", peripheral({{"SecondaryChannel", Value::string("3M")}}),
       "SecondaryChannel '3M'"},
      {"bad service UUID", peripheral({{"ServiceUUIDs", Value::strings({"UART"})}}),
       "'UART' is no UUID"},
      {"manufacturer data not bytes",
       peripheral(
           {{"ManufacturerData",
             Value::dict("q", "v", {{Value::uint16(1), Value::variant(Value::string("x"))}})}}),
       "a value of ManufacturerData is no byte array"},
  };
  const auto joined = [](const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
      text += (text.empty() ? "" : ",") + w;
    }
    return text;
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      const AdvertisementReading reading = read_advertisement(c.properties);
      outcome = "includes " + joined(reading.includes) + " ignored " + joined(reading.ignored);
    } catch (const DBusException& e) {
      EXPECT_EQ(e.name(), "org.bluez.Error.InvalidArguments") << c.why;
      outcome = e.message();
    }
    if (std::string(c.outcome).starts_with("includes ")) {
      EXPECT_EQ(outcome, c.outcome) << c.why;
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.why << ": " << outcome;
    }
  }
}

TEST(FakeBluezRules, CentralAccessByFlagsAndLink) {
  using F = std::vector<std::string>;
  const struct {
    F flags;
    Access access;
    bool encrypted;
    bool authenticated;
    const char* outcome;
  } cases[] = {
      {{"read"}, Access::read, false, false, ""},
      {{"write"}, Access::read, true, true, "Read Not Permitted"},
      {{"encrypt-read"}, Access::read, false, false, "Insufficient Encryption"},
      {{"encrypt-read"}, Access::read, true, false, ""},
      {{"encrypt-authenticated-read"}, Access::read, true, false, "Insufficient Authentication"},
      {{"write"}, Access::write_request, false, false, ""},
      {{"write"}, Access::write_command, false, false, "Write Not Permitted"},
      {{"write-without-response"}, Access::write_request, false, false, "Write Not Permitted"},
      {{"encrypt-write", "encrypt-read"},
       Access::write_request,
       false,
       false,
       "Insufficient Encryption"},
      // Encryption is the attribute's: it also holds for a write without response.
      {{"write-without-response", "encrypt-write"},
       Access::write_command,
       false,
       false,
       "Insufficient Encryption"},
      {{"write-without-response", "encrypt-write"}, Access::write_command, true, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_refusal(c.flags, c.access, c.encrypted, c.authenticated), c.outcome)
        << c.flags[0] << " access " << static_cast<int>(c.access);
  }
}

TEST(FakeBluezRules, Uuids) {
  for (const char* good : {"5000", "180F", "0000180f", "0000180f-0000-1000-8000-00805f9b34fb"}) {
    EXPECT_TRUE(is_bluetooth_uuid(good)) << good;
  }
  for (const char* bad : {"", "500", "50000", "uart", "0000180f-0000-1000-8000_00805f9b34fb"}) {
    EXPECT_FALSE(is_bluetooth_uuid(bad)) << bad;
  }
}

}  // namespace
