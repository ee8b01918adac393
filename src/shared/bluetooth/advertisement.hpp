#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bluetooth/bluez_names.hpp"
#include "bluetooth/dbus/exported_object.hpp"
#include "bluetooth/gatt_errors.hpp"
#include "log/logger.hpp"

namespace dcf::bluetooth {

// An LE advertisement as BlueZ reads it: an advertising type and optional fields, rendered as
// the properties of "org.bluez.LEAdvertisement1" on every read. An absent field is left out of
// the properties; an empty one is sent empty.
class Advertisement : public dbus::ExportedObject {
 public:
  static constexpr std::string_view PATH_BASE = "/org/bluez/example/advertisement";
  // The system include of "Includes" that asks BlueZ to advertise the TX power.
  static constexpr std::string_view INCLUDE_TX_POWER = "tx-power";

  template <typename Key>
  using ByteEntries = std::vector<std::pair<Key, dbus::Bytes>>;

  // Exported at PATH_BASE followed by `index`, logging on "Advertisement".
  Advertisement(dbus::Connection& bus, unsigned index, std::string advertising_type);

  // {"org.bluez.LEAdvertisement1": {"Type", then the present fields}}, built anew; logs it.
  virtual dbus::InterfaceMap get_properties() const;
  const std::string& get_path() const { return path; }

  void add_service_uuid(std::string uuid);
  void add_solicit_uuid(std::string uuid);
  // The entry of a code (a UUID, an AD type) already present is replaced where it stands.
  void add_manufacturer_data(std::uint16_t manuf_code, dbus::Bytes bytes);
  void add_service_data(std::string uuid, dbus::Bytes bytes);
  void add_local_name(std::string name);
  void add_data(std::uint8_t ad_type_code, dbus::Bytes bytes);

  // The properties of "org.bluez.LEAdvertisement1"; InvalidArgsException for any other.
  dbus::PropertyMap GetAll(const std::string& interface) const;
  // BlueZ no longer uses the advertisement: only logged; it stays exported.
  void Release();

  const std::string path;
  std::string ad_type;
  std::optional<std::vector<std::string>> service_uuids;
  std::optional<ByteEntries<std::uint16_t>> manufacturer_data;
  std::optional<std::vector<std::string>> solicit_uuids;
  std::optional<ByteEntries<std::string>> service_data;
  std::optional<std::string> local_name;
  // True: "IncludeTxPower" true and "Includes" ["tx-power"]; false: "IncludeTxPower" false only.
  std::optional<bool> include_tx_power;
  std::optional<ByteEntries<std::uint8_t>> data;

 protected:
  // For a derived class: its logger is named after it, and its paths may have a stem of their
  // own.
  Advertisement(dbus::Connection& bus, unsigned index, std::string advertising_type,
                std::string_view logger_name, std::string_view path_base = PATH_BASE);

  dcf::log::Logger& _logger;
};

}  // namespace dcf::bluetooth
