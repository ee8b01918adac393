#include "bluetooth/uart_application.hpp"

#include "bluetooth/uart_ids.hpp"

namespace dcf::bluetooth {
namespace {

bool is_path_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string application_path(std::string_view advertisement_name) {
  const bool valid = std::all_of(advertisement_name.begin(), advertisement_name.end(),
                                 [](char c) { return is_path_character(c); });
  if (valid) {
    return "/" + std::string(advertisement_name);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string path = "/";
  for (const char c : advertisement_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_path_character(byte)) {
      path.push_back(c);
    } else {
      path += {'_', HEX[byte >> 4], HEX[byte & 0x0F]};
    }
  }
  return path;
}

// --- Application -----------------------------------------------------------------------------

Application::Application(dbus::Connection& bus, std::string_view advertisement_name)
    : ExportedObject(bus, application_path(advertisement_name)), path(object_path()) {
  declare_method({DBUS_OM_IFACE,
                  "GetManagedObjects",
                  "",
                  {},
                  "a{oa{sa{sv}}}",
                  {},
                  [this](dbus::MethodCall&) -> dbus::Values { return {GetManagedObjects()}; }});
}

void Application::add_service(std::shared_ptr<Service> service) {
  services.push_back(std::move(service));
}

dbus::Value Application::GetManagedObjects() const {
  std::vector<std::pair<dbus::Value, dbus::Value>> entries;
  for (const auto& service : services) {
    entries.emplace_back(dbus::Value::object_path(service->get_path()),
                         dbus::to_value(service->get_properties()));
    for (const auto& characteristic : service->get_characteristics()) {
      entries.emplace_back(dbus::Value::object_path(characteristic->get_path()),
                           dbus::to_value(characteristic->get_properties()));
    }
  }
  return dbus::Value::dict("o", "a{sa{sv}}", std::move(entries));
}

// --- UartApplication -------------------------------------------------------------------------

UartApplication::UartApplication(dbus::Connection& bus, std::string_view advertisement_name,
                                 CommandDispatcher& ble_method_handler, const PhoneRecord& phones)
    : Application(bus, advertisement_name),
      _uart_service(std::make_shared<UartService>(bus, 0, ble_method_handler, phones)) {
  add_service(_uart_service);
}

toolbox::Json UartApplication::get_mock_data() const {
  return _uart_service ? _uart_service->get_mock_data() : toolbox::Json::object();
}

// --- UartAdvertisement -----------------------------------------------------------------------

UartAdvertisement::UartAdvertisement(dbus::Connection& bus, unsigned index, std::string name)
    : Advertisement(bus, index, "peripheral", "UartAdvertisement") {
  add_service_uuid(UART_SERVICE_UUID);
  add_local_name(std::move(name));
  include_tx_power = true;
}

}  // namespace dcf::bluetooth
