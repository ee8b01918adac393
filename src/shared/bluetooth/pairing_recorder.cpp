#include "bluetooth/pairing_recorder.hpp"

#include <vector>

#include "bluetooth/bluez_names.hpp"
#include "log/log_handler.hpp"

namespace dcf::bluetooth {

PairingRecorder::PairingRecorder(dbus::Connection& bus, Agent& agent, PhoneRecord& record)
    : _bus(bus),
      _agent(agent),
      _record(record),
      _log(dcf::log::LogHandler::instance().get_logger("PairingRecorder")) {
  _property_changes =
      _bus.subscribe({BLUEZ_SERVICE_NAME, "", DBUS_PROP_IFACE, "PropertiesChanged", DEVICE_IFACE},
                     [this](const dbus::Signal& signal) { on_properties(signal); });
  _removals = _bus.subscribe({BLUEZ_SERVICE_NAME, "/", DBUS_OM_IFACE, "InterfacesRemoved", ""},
                             [this](const dbus::Signal& signal) { on_removed(signal); });
}

void PairingRecorder::reconcile(const std::string& adapter) {
  std::vector<std::string> paired;
  std::map<std::string, std::string> addresses;
  try {
    const dbus::Values reply =
        _bus.call({BLUEZ_SERVICE_NAME, "/", DBUS_OM_IFACE, "GetManagedObjects"});
    for (const dbus::Value& entry : reply.at(0).elements()) {
      const std::string& path = entry.key().as_string();
      if (!path.starts_with(adapter + "/")) {
        continue;
      }
      dbus::PropertyMap device;
      for (const dbus::Value& interface : entry.value().elements()) {
        if (interface.key().as_string() == DEVICE_IFACE) {
          device = dbus::to_property_map(interface.value());
        }
      }
      const dbus::Value* is_paired = dbus::find(device, "Paired");
      const dbus::Value* address = dbus::find(device, "Address");
      if (is_paired == nullptr || is_paired->type() != 'b' || !is_paired->as_bool() ||
          address == nullptr || address->type() != 's') {
        continue;
      }
      paired.push_back(address->as_string());
      if (_record.contains(address->as_string())) {
        addresses[path] = address->as_string();
      }
    }
  } catch (const std::exception& e) {
    _log.error(std::string("Cannot list BlueZ's devices: ") + e.what());
    return;
  }
  _addresses = std::move(addresses);
  for (const std::string& address : _record.keep_only(paired)) {
    _log.info("Phone " + address + " is no longer paired with BlueZ: out of the record");
  }
}

void PairingRecorder::on_properties(const dbus::Signal& signal) {
  if (signal.args.size() < 2 || signal.args[1].type() != 'a') {
    return;
  }
  const dbus::PropertyMap changed = dbus::to_property_map(signal.args[1]);
  if (const dbus::Value* connected = dbus::find(changed, "Connected");
      connected != nullptr && connected->type() == 'b' && !connected->as_bool()) {
    _agent.forget_answer(signal.path);
  }
  const dbus::Value* paired = dbus::find(changed, "Paired");
  if (paired == nullptr || paired->type() != 'b') {
    return;
  }
  if (paired->as_bool()) {
    completed(signal.path);
  } else {
    ended(signal.path);
  }
}

void PairingRecorder::on_removed(const dbus::Signal& signal) {
  if (signal.args.size() < 2 || signal.args[0].type() != 'o') {
    return;
  }
  for (const dbus::Value& interface : signal.args[1].elements()) {
    if (interface.type() == 's' && interface.as_string() == DEVICE_IFACE) {
      ended(signal.args[0].as_string());
      return;
    }
  }
}

void PairingRecorder::completed(const std::string& device) {
  const std::optional<bool> answer = _agent.take_answer(device);
  if (!answer) {
    _log.error("Device " + device +
               " paired without a question to the station's agent: another agent has become "
               "BlueZ's default agent; the device is not answered, and the station's agent asks "
               "for the role back");
    _agent.forget_answers();
    claim_default_role();
    return;
  }
  if (!*answer) {
    _log.warning("Device " + device +
                 " paired though the agent refused it (outside the pairing window): it is not "
                 "answered");
    return;
  }
  const std::optional<std::string> address = paired_address(_bus, device);
  if (!address) {
    _log.error("Device " + device + " paired, but BlueZ does not give its address: not recorded");
    return;
  }
  _record.add(*address);
  _addresses[device] = *address;
  _log.info("Phone " + *address + " (" + device + ") paired in the pairing window: recorded");
}

void PairingRecorder::ended(const std::string& device) {
  _agent.forget_answer(device);
  const auto found = _addresses.find(device);
  if (found == _addresses.end()) {
    return;
  }
  const std::string address = found->second;
  _addresses.erase(found);
  if (_record.contains(address)) {
    _record.remove(address);
    _log.info("Phone " + address + " (" + device + ") is no longer paired: out of the record");
  }
}

void PairingRecorder::claim_default_role() {
  _bus.call_async(
      {BLUEZ_SERVICE_NAME, "/org/bluez", AGENT_MANAGER_IFACE, "RequestDefaultAgent"},
      {dbus::Value::object_path(_agent.get_path())},
      [this](dbus::Values) { _log.info("The station's agent is BlueZ's default agent again"); },
      [this](const dbus::DBusException& e) {
        _log.error(std::string("The station's agent could not become the default again: ") +
                   e.what());
      });
}

}  // namespace dcf::bluetooth
