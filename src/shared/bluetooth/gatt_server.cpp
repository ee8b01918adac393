#include "bluetooth/gatt_server.hpp"

#include <cstdio>

namespace dcf::bluetooth {
namespace {

using dbus::MethodCall;
using dbus::PropertyMap;
using dbus::Value;
using dbus::Values;

// The default GATT operations say so on standard output, not in the program's log.
[[noreturn]] void refuse(const char* operation) {
  std::printf("Default %s called, returning error\n", operation);
  std::fflush(stdout);
  throw NotSupportedException();
}

std::string indexed(std::string_view stem, unsigned index) {
  return std::string(stem) + std::to_string(index);
}

// "GetAll" of the properties interface, answered by `get_all`.
template <typename Object>
dbus::MethodDeclaration get_all_declaration(const Object& object) {
  return {DBUS_PROP_IFACE,
          "GetAll",
          "s",
          {"interface"},
          "a{sv}",
          {},
          [&object](MethodCall& call) -> Values {
            return {dbus::to_value(object.GetAll(call.arg(0).as_string()))};
          }};
}

// The inner map of `interface` in a property description.
PropertyMap own_properties(const dbus::InterfaceMap& properties, std::string_view interface) {
  const PropertyMap* own = dbus::find(properties, interface);
  return own != nullptr ? *own : PropertyMap{};
}

}  // namespace

// --- Service --------------------------------------------------------------------------------

Service::Service(dbus::Connection& bus, unsigned index, std::string uuid, bool primary)
    : Service(bus, index, std::move(uuid), primary, PATH_BASE) {}

Service::Service(dbus::Connection& bus, unsigned index, std::string uuid, bool primary,
                 std::string_view path_base)
    : ExportedObject(bus, indexed(path_base, index)),
      path(object_path()),
      uuid(std::move(uuid)),
      primary(primary) {
  declare_method(get_all_declaration(*this));
}

dbus::InterfaceMap Service::get_properties() const {
  return {{GATT_SERVICE_IFACE,
           {{"UUID", Value::string(uuid)},
            {"Primary", Value::boolean(primary)},
            {"Characteristics", Value::object_paths(get_characteristic_paths())}}}};
}

void Service::add_characteristic(std::shared_ptr<Characteristic> characteristic) {
  characteristics.push_back(std::move(characteristic));
}

std::vector<std::string> Service::get_characteristic_paths() const {
  std::vector<std::string> paths;
  paths.reserve(characteristics.size());
  for (const auto& c : characteristics) {
    paths.push_back(c->get_path());
  }
  return paths;
}

PropertyMap Service::GetAll(const std::string& interface) const {
  if (interface != GATT_SERVICE_IFACE) {
    throw InvalidArgsException();
  }
  return own_properties(get_properties(), GATT_SERVICE_IFACE);
}

// --- Characteristic -------------------------------------------------------------------------

Characteristic::Characteristic(dbus::Connection& bus, unsigned index, std::string uuid,
                               std::vector<std::string> flags, Service& service)
    : ExportedObject(bus, indexed(service.path + "/char", index)),
      path(object_path()),
      uuid(std::move(uuid)),
      service(service),
      flags(std::move(flags)) {
  declare_method(get_all_declaration(*this));
  declare_method({GATT_CHRC_IFACE,
                  "ReadValue",
                  "a{sv}",
                  {"options"},
                  "ay",
                  {},
                  [this](MethodCall& call) -> Values {
                    return {Value::bytes(ReadValue(dbus::to_property_map(call.arg(0))))};
                  }});
  declare_method({GATT_CHRC_IFACE,
                  "WriteValue",
                  "aya{sv}",
                  {"value", "options"},
                  "",
                  {},
                  [this](MethodCall& call) -> Values {
                    WriteValue(call.arg(0).as_bytes(), dbus::to_property_map(call.arg(1)));
                    return {};
                  }});
  declare_method({GATT_CHRC_IFACE, "StartNotify", "", {}, "", {}, [this](MethodCall&) -> Values {
                    StartNotify();
                    return {};
                  }});
  declare_method({GATT_CHRC_IFACE, "StopNotify", "", {}, "", {}, [this](MethodCall&) -> Values {
                    StopNotify();
                    return {};
                  }});
  declare_signal(
      {DBUS_PROP_IFACE, "PropertiesChanged", "sa{sv}as", {"interface", "changed", "invalidated"}});
}

dbus::InterfaceMap Characteristic::get_properties() const {
  return {{GATT_CHRC_IFACE,
           {{"Service", Value::object_path(service.get_path())},
            {"UUID", Value::string(uuid)},
            {"Flags", Value::strings(flags)},
            {"Descriptors", Value::object_paths(get_descriptor_paths())}}}};
}

void Characteristic::add_descriptor(std::shared_ptr<dbus::ExportedObject> descriptor) {
  descriptors.push_back(std::move(descriptor));
}

std::vector<std::string> Characteristic::get_descriptor_paths() const {
  std::vector<std::string> paths;
  paths.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    paths.push_back(d->object_path());
  }
  return paths;
}

PropertyMap Characteristic::GetAll(const std::string& interface) const {
  if (interface != GATT_CHRC_IFACE) {
    throw InvalidArgsException();
  }
  return own_properties(get_properties(), GATT_CHRC_IFACE);
}

dbus::Bytes Characteristic::ReadValue(const PropertyMap&) {
  refuse("ReadValue");
}

void Characteristic::WriteValue(const dbus::Bytes&, const PropertyMap&) {
  refuse("WriteValue");
}

void Characteristic::StartNotify() {
  refuse("StartNotify");
}

void Characteristic::StopNotify() {
  refuse("StopNotify");
}

void Characteristic::PropertiesChanged(const std::string& interface, const PropertyMap& changed,
                                       const std::vector<std::string>& invalidated) {
  emit_signal(DBUS_PROP_IFACE, "PropertiesChanged",
              {Value::string(interface), dbus::to_value(changed), Value::strings(invalidated)});
}

}  // namespace dcf::bluetooth
