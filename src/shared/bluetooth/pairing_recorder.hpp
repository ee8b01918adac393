#pragma once

#include <map>
#include <string>

#include "bluetooth/dbus/connection.hpp"
#include "bluetooth/pairing_agent.hpp"
#include "bluetooth/phone_record.hpp"
#include "log/logger.hpp"

namespace dcf::bluetooth {

// Keeps the record of phones (bluetooth/phone_record.hpp) as BlueZ reports what became of their
// pairings, from BlueZ's signals on the agent's connection (its loop thread):
// - a pairing completes (Device1 "Paired" turns true): the device's address enters the record
//   when the agent said yes to it inside the window; a refused one is left out with a warning;
// - a pairing the agent was not asked about completes: another agent has become BlueZ's default
//   (BlueZ lets any local client register one and ask for the role, and tells the agent it
//   replaced nothing): an error line, and the agent asks for the role back; what it has not yet
//   seen complete is taken back too;
// - a pairing ends (Paired turns false, or BlueZ removes the device, as it does with its bond):
//   the address leaves the record; a link that ends (Connected false) takes the agent's open
//   answer about the device along.
class PairingRecorder {
 public:
  PairingRecorder(dbus::Connection& bus, Agent& agent, PhoneRecord& record);

  // BlueZ's devices, at each registration with it: the record keeps only the addresses of the
  // devices under `adapter` that BlueZ holds as paired (a bond removed while the station was
  // away goes), and learns their paths. A listing that fails changes nothing.
  void reconcile(const std::string& adapter);

 private:
  void on_properties(const dbus::Signal& signal);
  void on_removed(const dbus::Signal& signal);
  void completed(const std::string& device);
  void ended(const std::string& device);
  void claim_default_role();

  dbus::Connection& _bus;
  Agent& _agent;
  PhoneRecord& _record;
  dcf::log::Logger& _log;
  std::map<std::string, std::string> _addresses;  // the recorded devices' addresses by path
  dbus::Subscription _property_changes;
  dbus::Subscription _removals;
};

}  // namespace dcf::bluetooth
