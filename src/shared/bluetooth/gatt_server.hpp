#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bluetooth/bluez_names.hpp"
#include "bluetooth/dbus/exported_object.hpp"
#include "bluetooth/gatt_errors.hpp"

// The GATT objects that the peripheral exports to BlueZ: services and their characteristics.
// They are made, and their calls served, on the thread that runs the connection's loop.
namespace dcf::bluetooth {

class Characteristic;

// org.bluez.GattService1 interface implementation. Exports "GetAll" of the properties interface
// only; its properties reach BlueZ through that and through the application's object listing.
class Service : public dbus::ExportedObject {
 public:
  static constexpr std::string_view PATH_BASE = "/org/bluez/example/service";

  // Exported at PATH_BASE followed by `index`; throws when the export is refused.
  Service(dbus::Connection& bus, unsigned index, std::string uuid, bool primary);

  // {"org.bluez.GattService1": {"UUID": s, "Primary": b, "Characteristics": ao}}, built anew.
  virtual dbus::InterfaceMap get_properties() const;
  const std::string& get_path() const { return path; }
  // Appends without any check: the same characteristic twice is listed twice.
  void add_characteristic(std::shared_ptr<Characteristic> characteristic);
  std::vector<std::string> get_characteristic_paths() const;
  // The service's own list, not a copy.
  std::vector<std::shared_ptr<Characteristic>>& get_characteristics() { return characteristics; }
  // The properties of "org.bluez.GattService1"; InvalidArgsException for any other interface.
  dbus::PropertyMap GetAll(const std::string& interface) const;

  const std::string path;
  const std::string uuid;
  const bool primary;
  // In the order added; the service owns them.
  std::vector<std::shared_ptr<Characteristic>> characteristics;

 protected:
  // For a derived class whose paths have a stem of their own.
  Service(dbus::Connection& bus, unsigned index, std::string uuid, bool primary,
          std::string_view path_base);
};

// org.bluez.GattCharacteristic1 interface implementation. The four GATT operations refuse with
// "org.bluez.Error.NotSupported" unless a derived class redefines them; a redefinition answers
// under the declaration made here.
class Characteristic : public dbus::ExportedObject {
 public:
  // Exported at the service's path, "/char" and `index`. Does not add itself to the service.
  Characteristic(dbus::Connection& bus, unsigned index, std::string uuid,
                 std::vector<std::string> flags, Service& service);

  // {"org.bluez.GattCharacteristic1": {"Service": o, "UUID": s, "Flags": as,
  // "Descriptors": ao}}, built anew.
  virtual dbus::InterfaceMap get_properties() const;
  const std::string& get_path() const { return path; }
  void add_descriptor(std::shared_ptr<dbus::ExportedObject> descriptor);
  std::vector<std::string> get_descriptor_paths() const;
  std::vector<std::shared_ptr<dbus::ExportedObject>>& get_descriptors() { return descriptors; }
  // The properties of "org.bluez.GattCharacteristic1"; InvalidArgsException for any other.
  dbus::PropertyMap GetAll(const std::string& interface) const;

  virtual dbus::Bytes ReadValue(const dbus::PropertyMap& options);
  virtual void WriteValue(const dbus::Bytes& value, const dbus::PropertyMap& options);
  virtual void StartNotify();
  virtual void StopNotify();
  // Emits "PropertiesChanged" of the properties interface from this object.
  void PropertiesChanged(const std::string& interface, const dbus::PropertyMap& changed,
                         const std::vector<std::string>& invalidated);

  const std::string path;
  const std::string uuid;
  Service& service;  // the owning service
  const std::vector<std::string> flags;
  // In the order added; no object type of the system is ever added.
  std::vector<std::shared_ptr<dbus::ExportedObject>> descriptors;
};

}  // namespace dcf::bluetooth
