#include "bluetooth/advertisement.hpp"

#include "log/log_handler.hpp"

namespace dcf::bluetooth {
namespace {

using dbus::MethodCall;
using dbus::PropertyMap;
using dbus::Value;
using dbus::Values;

template <typename Key>
void put(std::optional<Advertisement::ByteEntries<Key>>& field, Key key, dbus::Bytes bytes) {
  if (!field || field->empty()) {
    field.emplace();
  }
  for (auto& [k, v] : *field) {
    if (k == key) {
      v = std::move(bytes);
      return;
    }
  }
  field->emplace_back(std::move(key), std::move(bytes));
}

template <typename Key, typename MakeKey>
Value byte_dict(std::string_view key_signature, const Advertisement::ByteEntries<Key>& entries,
                MakeKey make_key) {
  std::vector<std::pair<Value, Value>> items;
  items.reserve(entries.size());
  for (const auto& [k, bytes] : entries) {
    items.emplace_back(make_key(k), Value::variant(Value::bytes(bytes)));
  }
  return Value::dict(key_signature, "v", std::move(items));
}

void append_to(std::optional<std::vector<std::string>>& field, std::string text) {
  if (!field || field->empty()) {
    field.emplace();
  }
  field->push_back(std::move(text));
}

}  // namespace

Advertisement::Advertisement(dbus::Connection& bus, unsigned index, std::string advertising_type)
    : Advertisement(bus, index, std::move(advertising_type), "Advertisement") {}

Advertisement::Advertisement(dbus::Connection& bus, unsigned index, std::string advertising_type,
                             std::string_view logger_name, std::string_view path_base)
    : ExportedObject(bus, std::string(path_base) + std::to_string(index)),
      path(object_path()),
      ad_type(std::move(advertising_type)),
      _logger(dcf::log::LogHandler::instance().get_logger(std::string(logger_name))) {
  declare_method({DBUS_PROP_IFACE,
                  "GetAll",
                  "s",
                  {"interface"},
                  "a{sv}",
                  {},
                  [this](MethodCall& call) -> Values {
                    return {dbus::to_value(GetAll(call.arg(0).as_string()))};
                  }});
  declare_method({LE_ADVERTISEMENT_IFACE, "Release", "", {}, "", {}, [this](MethodCall&) -> Values {
                    Release();
                    return {};
                  }});
}

dbus::InterfaceMap Advertisement::get_properties() const {
  PropertyMap properties;
  properties.emplace_back("Type", Value::string(ad_type));
  if (service_uuids) {
    properties.emplace_back("ServiceUUIDs", Value::strings(*service_uuids));
  }
  if (solicit_uuids) {
    properties.emplace_back("SolicitUUIDs", Value::strings(*solicit_uuids));
  }
  if (manufacturer_data) {
    properties.emplace_back(
        "ManufacturerData",
        byte_dict("q", *manufacturer_data, [](std::uint16_t k) { return Value::uint16(k); }));
  }
  if (service_data) {
    properties.emplace_back("ServiceData", byte_dict("s", *service_data, [](const std::string& k) {
                              return Value::string(k);
                            }));
  }
  if (local_name) {
    properties.emplace_back("LocalName", Value::string(*local_name));
  }
  if (include_tx_power) {
    // BlueZ reads the TX power wish from "Includes" alone; the flag stays for older readers.
    properties.emplace_back("IncludeTxPower", Value::boolean(*include_tx_power));
    if (*include_tx_power) {
      properties.emplace_back("Includes", Value::strings({std::string(INCLUDE_TX_POWER)}));
    }
  }
  if (data) {
    properties.emplace_back("Data",
                            byte_dict("y", *data, [](std::uint8_t k) { return Value::byte(k); }));
  }
  dbus::InterfaceMap result{{LE_ADVERTISEMENT_IFACE, std::move(properties)}};
  if (_logger.is_enabled_for(dcf::log::DEBUG)) {
    _logger.debug("get_properties returns " + dbus::repr(result));
  }
  return result;
}

void Advertisement::add_service_uuid(std::string uuid) {
  append_to(service_uuids, std::move(uuid));
}

void Advertisement::add_solicit_uuid(std::string uuid) {
  append_to(solicit_uuids, std::move(uuid));
}

void Advertisement::add_manufacturer_data(std::uint16_t manuf_code, dbus::Bytes bytes) {
  put(manufacturer_data, manuf_code, std::move(bytes));
}

void Advertisement::add_service_data(std::string uuid, dbus::Bytes bytes) {
  put(service_data, std::move(uuid), std::move(bytes));
}

void Advertisement::add_local_name(std::string name) {
  local_name = std::move(name);
}

void Advertisement::add_data(std::uint8_t ad_type_code, dbus::Bytes bytes) {
  put(data, ad_type_code, std::move(bytes));
}

PropertyMap Advertisement::GetAll(const std::string& interface) const {
  _logger.debug(path + " GetAll");
  if (interface != LE_ADVERTISEMENT_IFACE) {
    throw InvalidArgsException();
  }
  const auto all = get_properties();
  const PropertyMap* own = dbus::find(all, LE_ADVERTISEMENT_IFACE);
  PropertyMap properties = own != nullptr ? *own : PropertyMap{};
  if (_logger.is_enabled_for(dcf::log::DEBUG)) {
    _logger.debug("returning props: " + dbus::repr(properties));
  }
  return properties;
}

void Advertisement::Release() {
  _logger.debug(path + " Release");
}

}  // namespace dcf::bluetooth
