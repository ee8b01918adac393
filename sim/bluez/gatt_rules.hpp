#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bluetooth/dbus/value.hpp"

// What BlueZ checks of the objects an application hands it, and of a central's access to a
// characteristic.
namespace dcf::sim::bluez {

inline constexpr const char* ERROR_INVALID_ARGUMENTS = "org.bluez.Error.InvalidArguments";
inline constexpr const char* ERROR_FAILED = "org.bluez.Error.Failed";
inline constexpr const char* ERROR_ALREADY_EXISTS = "org.bluez.Error.AlreadyExists";
inline constexpr const char* ERROR_DOES_NOT_EXIST = "org.bluez.Error.DoesNotExist";

struct GattCharacteristic {
  std::string path;
  std::string uuid;
  std::string service;  // the path of its service
  std::vector<std::string> flags;
};

struct GattApplication {
  std::vector<std::string> services;  // paths, in the listing's order
  std::vector<GattCharacteristic> characteristics;
};

// A 16-bit ("5000"), 32-bit or 128-bit Bluetooth UUID in text.
bool is_bluetooth_uuid(std::string_view text);

// Reads an application's object listing ('a{oa{sa{sv}}}') as BlueZ does when the application is
// registered: services need "UUID" (s) and "Primary" (b); characteristics "UUID" (s),
// "Service" (o, a service of the listing) and "Flags" (as, known flags, at least one). Throws
// DBusException "org.bluez.Error.InvalidArguments" naming the fault, or
// "org.bluez.Error.Failed" when no service is listed.
GattApplication read_application(const bluetooth::dbus::Value& listing);

// Checks an advertisement's properties as BlueZ does when it is registered: "Type"
// "broadcast" or "peripheral", and each known field of its type. Throws DBusException
// "org.bluez.Error.InvalidArguments" naming the fault.
void check_advertisement(const bluetooth::dbus::PropertyMap& properties);

enum class Access { read, write_request, write_command };

// Why BlueZ refuses `access` to a characteristic with these flags on a link that is (not)
// encrypted or authenticated, in ATT's words ("Read Not Permitted", "Insufficient Encryption",
// ...); empty when it is allowed.
std::string access_refusal(const std::vector<std::string>& flags, Access access, bool encrypted,
                           bool authenticated);

}  // namespace dcf::sim::bluez
