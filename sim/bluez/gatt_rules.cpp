/*
 * Checks the D-Bus data an application hands over against BlueZ's rules, turns it into plain
 * structs, and judges a central's access by a characteristic's flags. Both readers compare D-Bus
 * signatures before they use typed accessors such as as_string or as_uint32, so later rules can
 * take the types as given. They stop at the first fault with a DBusException, so a caller gets a
 * complete result or none. A refused access is an ordinary outcome and comes back as text, which
 * the phone's read and write put into their result. Nothing is kept between calls, and they need
 * no order among themselves.
 */
#include "sim/bluez/gatt_rules.hpp"

#include <algorithm>
#include <array>

#include "bluetooth/dbus/error.hpp"

namespace dcf::sim::bluez {
namespace {

using bluetooth::dbus::DBusException;
using bluetooth::dbus::PropertyMap;
using bluetooth::dbus::Value;

constexpr const char* SERVICE_IFACE = "org.bluez.GattService1";
constexpr const char* CHRC_IFACE = "org.bluez.GattCharacteristic1";

// Compared whole and with case, so "Read" is unknown. The array size must equal the number of
// entries: a larger one would leave empty views at the end, and an empty flag would then count as
// known.
constexpr std::array<std::string_view, 19> KNOWN_FLAGS = {"broadcast",
                                                          "read",
                                                          "write-without-response",
                                                          "write",
                                                          "notify",
                                                          "indicate",
                                                          "authenticated-signed-writes",
                                                          "extended-properties",
                                                          "reliable-write",
                                                          "writable-auxiliaries",
                                                          "encrypt-read",
                                                          "encrypt-write",
                                                          "encrypt-notify",
                                                          "encrypt-indicate",
                                                          "encrypt-authenticated-read",
                                                          "encrypt-authenticated-write",
                                                          "secure-read",
                                                          "secure-write",
                                                          "authorize"};

// Never returns, and callers rely on it: they dereference a pointer or read a typed value right
// after the check that calls it.
[[noreturn]] void invalid(const std::string& fault) {
  throw DBusException(ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call: " + fault);
}

// True for empty text as well, so callers must fix the length first.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Gives a reference to the value found in the map, so callers copy what they keep before their map
// goes out of scope. The signature must match exactly: a "Service" sent as a string ('s') is
// refused where an object path ('o') is wanted, although both are read with as_string.
const Value& required(const PropertyMap& properties, const char* name, const char* signature,
                      const std::string& object) {
  const Value* v = bluetooth::dbus::find(properties, name);
  if (v == nullptr) {
    invalid(object + " has no " + name);
  }
  if (v->signature() != signature) {
    invalid(object + ": " + name + " is '" + v->signature() + "', not '" + signature + "'");
  }
  return *v;
}

void check_uuid(const std::string& uuid, const std::string& object) {
  if (!is_bluetooth_uuid(uuid)) {
    invalid(object + ": '" + uuid + "' is no UUID");
  }
}

// True when at least one flag equals one of the wanted names. An empty flag list gives false,
// which makes access_refusal refuse every access.
bool has_any(const std::vector<std::string>& flags,
             std::initializer_list<std::string_view> wanted) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) {
    return std::find(wanted.begin(), wanted.end(), f) != wanted.end();
  });
}

// A variant of the map's values must hold bytes.
void check_byte_values(const Value& dict, const char* name) {
  // Needs a dictionary whose values are variants, which the caller's signature check has
  // established. content() opens the variant, since its own signature is only 'v' and says nothing
  // of the bytes. An empty dictionary passes.
  for (const auto& entry : dict.elements()) {
    if (entry.value().content().signature() != "ay") {
      invalid(std::string("advertisement: a value of ") + name + " is no byte array");
    }
  }
}

}  // namespace

bool is_bluetooth_uuid(std::string_view text) {
  // The short forms are bare digits: "180F" passes, while "0x18" has the right length but fails on
  // the 'x'.
  if (text.size() == 4 || text.size() == 8) {
    return is_hex(text);
  }
  // Must come before the indexing and the substr calls below, which rely on 36 characters.
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i : {8, 13, 18, 23}) {
    if (text[i] != '-') {
      return false;
    }
  }
  // The groups between the dashes have 8, 4, 4, 4 and 12 digits and start at 0, 9, 14, 19 and 24.
  // The last needs no length, as 36 - 24 leaves 12.
  return is_hex(text.substr(0, 8)) && is_hex(text.substr(9, 4)) && is_hex(text.substr(14, 4)) &&
         is_hex(text.substr(19, 4)) && is_hex(text.substr(24));
}

GattApplication read_application(const Value& listing) {
  // This one comparison covers the whole nesting, so the loops below can take keys and values
  // apart without further checks.
  if (listing.signature() != "a{oa{sa{sv}}}") {
    invalid("the object listing is '" + listing.signature() + "'");
  }
  GattApplication app;
  // Services first, so that a characteristic may come before its service in the listing.
  for (const auto& object : listing.elements()) {
    const std::string& path = object.key().as_string();
    for (const auto& interface : object.value().elements()) {
      if (interface.key().as_string() != SERVICE_IFACE) {
        continue;
      }
      const PropertyMap properties = bluetooth::dbus::to_property_map(interface.value());
      check_uuid(required(properties, "UUID", "s", "service " + path).as_string(),
                 "service " + path);
      // Only presence and type count here; the value is dropped, so a service with "Primary" false
      // is listed too.
      required(properties, "Primary", "b", "service " + path);
      app.services.push_back(path);
    }
  }
  for (const auto& object : listing.elements()) {
    const std::string& path = object.key().as_string();
    for (const auto& interface : object.value().elements()) {
      if (interface.key().as_string() != CHRC_IFACE) {
        continue;
      }
      const std::string what = "characteristic " + path;
      const PropertyMap properties = bluetooth::dbus::to_property_map(interface.value());
      GattCharacteristic chrc;
      chrc.path = path;
      chrc.uuid = required(properties, "UUID", "s", what).as_string();
      check_uuid(chrc.uuid, what);
      chrc.service = required(properties, "Service", "o", what).as_string();
      // Looks among the paths collected by the first pass, so an object that is in the listing but
      // lacks the service interface does not count.
      if (std::find(app.services.begin(), app.services.end(), chrc.service) == app.services.end()) {
        invalid(what + " names the unlisted service " + chrc.service);
      }
      chrc.flags = required(properties, "Flags", "as", what).as_strings();
      if (chrc.flags.empty()) {
        invalid(what + " has no flags");
      }
      for (const auto& flag : chrc.flags) {
        if (std::find(KNOWN_FLAGS.begin(), KNOWN_FLAGS.end(), flag) == KNOWN_FLAGS.end()) {
          invalid(what + " has the unknown flag '" + flag + "'");
        }
      }
      app.characteristics.push_back(std::move(chrc));
    }
  }
  // Reached without services only when the listing has no characteristic either: one with no
  // listed service to name has already ended in InvalidArguments above. An empty listing therefore
  // gives Failed.
  if (app.services.empty()) {
    throw DBusException(ERROR_FAILED, "No valid service object found");
  }
  return app;
}

AdvertisementReading read_advertisement(const PropertyMap& properties) {
  const auto find = [&](const char* name) { return bluetooth::dbus::find(properties, name); };
  const Value* type = find("Type");
  // Stands before all other checks because the broadcast rule further down dereferences type again
  // without a null test.
  if (type == nullptr || type->signature() != "s" ||
      (type->as_string() != "broadcast" && type->as_string() != "peripheral")) {
    invalid("advertisement: Type must be \"broadcast\" or \"peripheral\"");
  }
  struct Field {
    const char* name;
    const char* signature;
  };
  // "Type" is repeated here though already checked, or the loop below would report it as ignored.
  static constexpr Field FIELDS[] = {{"Type", "s"},
                                     {"ServiceUUIDs", "as"},
                                     {"ManufacturerData", "a{qv}"},
                                     {"SolicitUUIDs", "as"},
                                     {"ServiceData", "a{sv}"},
                                     {"Data", "a{yv}"},
                                     {"ScanResponseServiceUUIDs", "as"},
                                     {"ScanResponseManufacturerData", "a{qv}"},
                                     {"ScanResponseSolicitUUIDs", "as"},
                                     {"ScanResponseServiceData", "a{sv}"},
                                     {"ScanResponseData", "a{yv}"},
                                     {"Discoverable", "b"},
                                     {"DiscoverableTimeout", "q"},
                                     {"Includes", "as"},
                                     {"LocalName", "s"},
                                     {"Appearance", "q"},
                                     {"Duration", "q"},
                                     {"Timeout", "q"},
                                     {"SecondaryChannel", "s"},
                                     {"MinInterval", "u"},
                                     {"MaxInterval", "u"},
                                     {"TxPower", "n"}};
  AdvertisementReading reading;
  // Settles the type of every listed property that is present, so it must run before the rules
  // below. An unlisted name is recorded whatever its type.
  for (const auto& [name, value] : properties) {
    const auto field = std::find_if(std::begin(FIELDS), std::end(FIELDS),
                                    [&](const Field& f) { return name == f.name; });
    if (field == std::end(FIELDS)) {
      reading.ignored.push_back(name);
    } else if (value.signature() != field->signature) {
      invalid("advertisement: " + name + " is '" + value.signature() + "', not '" +
              field->signature + "'");
    }
  }
  for (const char* name :
       {"ServiceUUIDs", "SolicitUUIDs", "ScanResponseServiceUUIDs", "ScanResponseSolicitUUIDs"}) {
    // An absent property is no fault, and neither is an empty list.
    if (const Value* v = find(name)) {
      for (const auto& uuid : v->as_strings()) {
        check_uuid(uuid, std::string("advertisement ") + name);
      }
    }
  }
  // In these two dictionaries the keys are the UUIDs; their values are checked in the next loop.
  for (const char* name : {"ServiceData", "ScanResponseServiceData"}) {
    if (const Value* v = find(name)) {
      for (const auto& entry : v->elements()) {
        check_uuid(entry.key().as_string(), std::string("advertisement ") + name);
      }
    }
  }
  for (const char* name :
       {"ManufacturerData", "ServiceData", "Data", "ScanResponseManufacturerData",
        "ScanResponseServiceData", "ScanResponseData"}) {
    if (const Value* v = find(name)) {
      check_byte_values(*v, name);
    }
  }
  if (const Value* v = find("Includes")) {
    for (const auto& include : v->as_strings()) {
      if (std::find(SUPPORTED_INCLUDES.begin(), SUPPORTED_INCLUDES.end(), include) ==
          SUPPORTED_INCLUDES.end()) {
        invalid("advertisement: '" + include + "' is no supported include");
      }
      // The mere presence of LocalName conflicts, even with an empty name.
      if (include == "local-name" && find("LocalName") != nullptr) {
        invalid("advertisement: 'local-name' is included beside LocalName");
      }
      // Repeats are dropped and the first position is kept: "tx-power", "appearance", "tx-power"
      // gives "tx-power", "appearance".
      if (std::find(reading.includes.begin(), reading.includes.end(), include) ==
          reading.includes.end()) {
        reading.includes.push_back(include);
      }
    }
  }
  if (type->as_string() == "broadcast") {
    for (const char* name : {"Discoverable", "DiscoverableTimeout"}) {
      // Presence alone is refused, so "Discoverable" false is a fault in a broadcast as well.
      if (find(name) != nullptr) {
        invalid(std::string("advertisement: ") + name + " is not for a broadcast");
      }
    }
  }
  if (const Value* v = find("SecondaryChannel")) {
    const std::string& channel = v->as_string();
    if (channel != "1M" && channel != "2M" && channel != "Coded") {
      invalid("advertisement: SecondaryChannel '" + channel + "' is none of 1M, 2M, Coded");
    }
  }
  constexpr std::uint32_t MIN_INTERVAL_MS = 20;
  constexpr std::uint32_t MAX_INTERVAL_MS = 10485000;
  for (const char* name : {"MinInterval", "MaxInterval"}) {
    if (const Value* v = find(name)) {
      // Both bounds are allowed: 20 passes, 19 does not.
      if (v->as_uint32() < MIN_INTERVAL_MS || v->as_uint32() > MAX_INTERVAL_MS) {
        invalid(std::string("advertisement: ") + name + " is outside 20 ms to 10485 s");
      }
    }
  }
  // Compared only when both are given; equal values pass.
  if (find("MinInterval") != nullptr && find("MaxInterval") != nullptr &&
      find("MinInterval")->as_uint32() > find("MaxInterval")->as_uint32()) {
    invalid("advertisement: MinInterval is above MaxInterval");
  }
  if (const Value* v = find("TxPower")) {
    if (v->as_int16() < -127 || v->as_int16() > 20) {
      invalid("advertisement: TxPower is outside -127 to 20 dBm");
    }
  }
  return reading;
}

std::string access_refusal(const std::vector<std::string>& flags, Access access, bool encrypted,
                           bool authenticated) {
  if (access == Access::read) {
    // Any one of the four permits reading; a characteristic with only "notify" gets "Read Not
    // Permitted" on every link.
    if (!has_any(flags, {"read", "encrypt-read", "encrypt-authenticated-read", "secure-read"})) {
      return "Read Not Permitted";
    }
    // The stricter demand is tested first, so it wins when "encrypt-read" stands beside
    // "secure-read": an encrypted but unauthenticated link gets "Insufficient Authentication". A
    // plain link is told of the encryption it lacks first. Callers should pass authenticated only
    // together with encrypted, as this branch does not test encryption once authenticated is true.
    if (!authenticated && has_any(flags, {"encrypt-authenticated-read", "secure-read"})) {
      return encrypted ? "Insufficient Authentication" : "Insufficient Encryption";
    }
    if (!encrypted && has_any(flags, {"encrypt-read"})) {
      return "Insufficient Encryption";
    }
    return {};
  }
  // The two kinds of write do not stand in for each other: "write" alone refuses a command, and
  // "write-without-response" alone refuses a request.
  const bool may = access == Access::write_command
                       ? has_any(flags, {"write-without-response"})
                       : has_any(flags, {"write", "encrypt-write", "encrypt-authenticated-write",
                                         "secure-write", "reliable-write"});
  if (!may) {
    return "Write Not Permitted";
  }
  // Encryption is a permission of the attribute: it holds for both kinds of write.
  if (!authenticated && has_any(flags, {"encrypt-authenticated-write", "secure-write"})) {
    return encrypted ? "Insufficient Authentication" : "Insufficient Encryption";
  }
  // With "write-without-response" and "encrypt-write", a command on a plain link passes the
  // permission test above and is refused here.
  if (!encrypted && has_any(flags, {"encrypt-write"})) {
    return "Insufficient Encryption";
  }
  return {};
}

}  // namespace dcf::sim::bluez
