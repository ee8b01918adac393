#include "bluetooth/phone_record.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "bluetooth/bluez_names.hpp"
#include "log/log_handler.hpp"
#include "toolbox/json.hpp"

namespace dcf::bluetooth {
namespace {

// BlueZ answers a property at once; a BlueZ that does not is no ground to answer anyone.
constexpr std::chrono::milliseconds PATIENCE{5000};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

PhoneRecord::PhoneRecord(std::filesystem::path file)
    : _log(dcf::log::LogHandler::instance().get_logger("PhoneRecord")), _file(std::move(file), 1) {
  toolbox::JournalFile::Read read = _file.read();
  for (const std::string& fault : read.faults) {
    _log.error("The record of paired phones does not read whole: " + fault);
  }
  if (read.document.is_null()) {
    return;
  }
  if (!read.document.is_array()) {
    _log.error(_file.file().string() + " holds no list of phones: left out");
    return;
  }
  for (const toolbox::Json& entry : read.document) {
    if (entry.is_string()) {
      _addresses.insert(upper(entry.get<std::string>()));
    } else {
      _log.error("An entry of " + _file.file().string() + " is no address: left out");
    }
  }
}

bool PhoneRecord::contains(const std::string& address) const {
  return _addresses.contains(upper(address));
}

void PhoneRecord::add(const std::string& address) {
  if (_addresses.insert(upper(address)).second) {
    save();
  }
}

void PhoneRecord::remove(const std::string& address) {
  if (_addresses.erase(upper(address)) > 0) {
    save();
  }
}

std::vector<std::string> PhoneRecord::keep_only(const std::vector<std::string>& addresses) {
  std::set<std::string> kept;
  for (const std::string& address : addresses) {
    kept.insert(upper(address));
  }
  std::vector<std::string> removed;
  std::erase_if(_addresses, [&](const std::string& address) {
    if (kept.contains(address)) {
      return false;
    }
    removed.push_back(address);
    return true;
  });
  if (!removed.empty()) {
    save();
  }
  return removed;
}

void PhoneRecord::save() {
  try {
    _file.write(toolbox::dump_json(toolbox::Json(_addresses)) + "\n");
  } catch (const std::exception& e) {
    _log.error("Cannot write the record of paired phones: " + std::string(e.what()));
  }
}

bool PhoneRecord::holds_device(dbus::Connection& bus, const std::string& device) const {
  const std::optional<std::string> address = paired_address(bus, device);
  return address && contains(*address);
}

std::optional<std::string> paired_address(dbus::Connection& bus, const std::string& device) {
  try {
    const dbus::Values reply = bus.call({BLUEZ_SERVICE_NAME, device, DBUS_PROP_IFACE, "GetAll"},
                                        {dbus::Value::string(DEVICE_IFACE)}, PATIENCE);
    const dbus::PropertyMap properties = dbus::to_property_map(reply.at(0));
    const dbus::Value* paired = dbus::find(properties, "Paired");
    const dbus::Value* address = dbus::find(properties, "Address");
    if (paired == nullptr || paired->type() != 'b' || !paired->as_bool() || address == nullptr ||
        address->type() != 's') {
      return std::nullopt;
    }
    return address->as_string();
  } catch (const std::exception&) {
    return std::nullopt;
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
