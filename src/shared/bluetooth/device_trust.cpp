#include "bluetooth/device_trust.hpp"

#include <chrono>

#include "bluetooth/bluez_names.hpp"

namespace dcf::bluetooth {
namespace {

// BlueZ answers a property at once; a BlueZ that does not is no ground to trust anyone.
constexpr std::chrono::milliseconds PATIENCE{5000};

}  // namespace

void trust_device(dbus::Connection& bus, const std::string& device) {
  bus.call({BLUEZ_SERVICE_NAME, device, DBUS_PROP_IFACE, "Set"},
           {dbus::Value::string(DEVICE_IFACE), dbus::Value::string("Trusted"),
            dbus::Value::variant(dbus::Value::boolean(true))},
           PATIENCE);
}

bool is_trusted_device(dbus::Connection& bus, const std::string& device) {
  try {
    const dbus::Values reply =
        bus.call({BLUEZ_SERVICE_NAME, device, DBUS_PROP_IFACE, "Get"},
                 {dbus::Value::string(DEVICE_IFACE), dbus::Value::string("Trusted")}, PATIENCE);
    const dbus::Value& trusted = reply.at(0).content();
    return trusted.type() == 'b' && trusted.as_bool();
  } catch (const std::exception&) {
    return false;
  }
}

std::string device_in(const dbus::PropertyMap& options) {
  const dbus::Value* device = dbus::find(options, "device");
  if (device == nullptr || device->type() != 'o') {
    return {};
  }
  return device->as_string();
}

}  // namespace dcf::bluetooth
