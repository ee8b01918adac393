#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bluetooth/dbus/connection.hpp"
#include "bluetooth/dbus/value.hpp"
#include "log/logger.hpp"
#include "toolbox/misc/journal_file.hpp"

// Which devices the UART service answers: the phones that paired inside a pairing window through
// the station's agent (bluetooth/pairing_recorder.hpp takes them in and lets them go). The record
// is the station's own: the phones' identity addresses (BlueZ's Device1 "Address" once the
// pairing is complete), in a file only the station writes, a JSON list replaced whole at each
// change (written beside it and renamed, mode 0600; toolbox::JournalFile). It outlives the
// station's restarts and BlueZ's; an address leaves it when BlueZ no longer holds the device as
// paired. BlueZ's "Trusted" plays no part in it: any local user may set that.
namespace dcf::bluetooth {

class PhoneRecord {
 public:
  // Reads the file; what does not read is logged and left out (the file is kept aside before it
  // is next replaced), and no file is an empty record.
  explicit PhoneRecord(std::filesystem::path file);

  const std::filesystem::path& file() const { return _file.file(); }
  bool contains(const std::string& address) const;
  std::vector<std::string> addresses() const { return {_addresses.begin(), _addresses.end()}; }
  // Adds or removes an address and replaces the file; a file that cannot be written is logged,
  // and the record in memory holds for this run.
  void add(const std::string& address);
  void remove(const std::string& address);
  // Removes every address but those given; the ones removed.
  std::vector<std::string> keep_only(const std::vector<std::string>& addresses);

  // Whether BlueZ holds `device` as paired, under an address the record holds. Asks BlueZ;
  // false when it cannot tell.
  bool holds_device(dbus::Connection& bus, const std::string& device) const;

 private:
  void save();

  dcf::log::Logger& _log;
  toolbox::JournalFile _file;
  std::set<std::string> _addresses;  // upper case
};

// The address BlueZ gives a device that it holds as paired; none when it is not paired, or
// BlueZ does not know it or does not answer.
std::optional<std::string> paired_address(dbus::Connection& bus, const std::string& device);
// The device that BlueZ names in the options of a read or a write; empty when none is named.
std::string device_in(const dbus::PropertyMap& options);

}  // namespace dcf::bluetooth
