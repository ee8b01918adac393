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

// The system includes the fake's adapter offers (LEAdvertisingManager1.SupportedIncludes).
inline const std::vector<std::string> SUPPORTED_INCLUDES = {"tx-power", "appearance", "local-name"};

// What BlueZ takes of an advertisement's properties.
struct AdvertisementReading {
  std::vector<std::string> includes;  // the system includes it adds ("tx-power"), in order
  std::vector<std::string> ignored;   // properties it does not read, in the map's order
};

// Reads an advertisement's properties as BlueZ 5.66 does when it is registered, by the
// properties of "org.bluez.LEAdvertisement1" that its API document lists: "Type" "broadcast" or
// "peripheral"; every listed property of its type, UUIDs valid, data values byte arrays;
// "Includes" only of SUPPORTED_INCLUDES and without "local-name" beside "LocalName";
// "Discoverable" and "DiscoverableTimeout" not for "broadcast"; "SecondaryChannel" "1M", "2M" or
// "Coded"; "MinInterval" and "MaxInterval" 20 ms to 10485 s, the minimum not above the maximum;
// "TxPower" -127 to 20. A property the document does not list (such as "IncludeTxPower", which
// BlueZ has not read since 5.44) is ignored and named in the reading. Throws DBusException
// "org.bluez.Error.InvalidArguments" naming the fault.
AdvertisementReading read_advertisement(const bluetooth::dbus::PropertyMap& properties);

enum class Access { read, write_request, write_command };

// Why BlueZ refuses `access` to a characteristic with these flags on a link that is (not)
// encrypted or authenticated, in ATT's words ("Read Not Permitted", "Insufficient Encryption",
// ...); empty when it is allowed.
std::string access_refusal(const std::vector<std::string>& flags, Access access, bool encrypted,
                           bool authenticated);

}  // namespace dcf::sim::bluez
