#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bluetooth/advertisement.hpp"
#include "bluetooth/command_dispatcher.hpp"
#include "bluetooth/dbus/exported_object.hpp"
#include "bluetooth/gatt_server.hpp"
#include "bluetooth/uart_service.hpp"

namespace dcf::bluetooth {

// The application's object path for an advertising name: "/" and the name when it is empty or a
// valid path element; otherwise each byte outside [A-Za-z0-9_] is written as "_" and two
// lower-case hex digits ("DC-01" gives "/DC_2d01"), so that any device id can be served.
std::string application_path(std::string_view advertisement_name);

// The root of the GATT objects that BlueZ publishes: its GetManagedObjects lists each service and
// then its characteristics.
class Application : public dbus::ExportedObject {
 public:
  Application(dbus::Connection& bus, std::string_view advertisement_name);

  const std::string& get_path() const { return path; }
  // Appends without any check.
  void add_service(std::shared_ptr<Service> service);
  // {service path: its properties, characteristic path: its properties, ...} in that order.
  dbus::Value GetManagedObjects() const;

  const std::string path;
  std::vector<std::shared_ptr<Service>> services;
};

// The station's application: the UART service (index 0) and nothing else.
class UartApplication : public Application {
 public:
  // The UART service answers the phones of `phones`, which outlives the application.
  UartApplication(dbus::Connection& bus, std::string_view advertisement_name,
                  CommandDispatcher& ble_method_handler, const PhoneRecord& phones);

  // A copy of the property cache; an empty map without the service. Safe from any thread.
  toolbox::Json get_mock_data() const;

 private:
  std::shared_ptr<UartService> _uart_service;
};

// The station's advertisement: a peripheral announcing the UART service under its name, with the
// transmit power.
class UartAdvertisement : public Advertisement {
 public:
  UartAdvertisement(dbus::Connection& bus, unsigned index, std::string name);
};

}  // namespace dcf::bluetooth
