#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network {

// One NetworkManager connection profile as the listing shows it.
struct NmcliConnection {
  std::string name;
  std::string device;   // as listed; empty for a profile on no device
  bool active = false;  // the state is exactly "activated"

  bool operator==(const NmcliConnection&) const = default;
};

// Profiles by UUID, in the order nmcli listed them; a UUID listed twice keeps its first place and
// its last record.
using ConnectionList = std::vector<std::pair<std::string, NmcliConnection>>;

// NetworkManager property name and value pairs, in order.
using PropertyList = std::vector<std::pair<std::string, std::string>>;

// The fields of one line of nmcli's terse output: split at every colon not escaped with a
// backslash, "\:" and "\\" read as ":" and "\" (any other backslash stays as it is).
std::vector<std::string> split_terse_line(std::string_view line);

// The connection list of a terse "NAME,UUID,DEVICE,STATE" listing, filtered as
// NetworkUtils::get_nmcli_connections filters it; each line that is not four fields gives the
// warning "Parsing error. Unexpected line: <line>.<reason>" on `log`.
ConnectionList parse_nmcli_connections(std::string_view listing,
                                       const std::optional<std::string>& device_filter,
                                       std::optional<bool> active_filter, log::Logger& log);

// The properties of nmcli's profile listing ("<name>:   <value>" lines), in output order, each
// name and value stripped of white space; a later line with the same name replaces the value
// in place. A line that begins with white space is no property of its own, a value runs to the
// end of its line and keeps its colons, and the white space around the colon may run over line
// ends, as "^(\S+)\s*:\s*(.+)$" matches line by line.
toolbox::Json parse_connection_properties(std::string_view listing);

// The printed form of a connection list: {'<uuid>': {'name': ..., 'device': ..., 'active': ...}}.
std::string connection_list_text(const ConnectionList& connections);

// The UUID that "nmcli connection add" reports ("Connection '<name>' (<uuid>) successfully
// added."), or that an activation by "device wifi connect" reports ("Device '<device>'
// successfully activated with '<uuid>'."); none when the output holds no such line.
std::optional<std::string> added_profile_uuid(std::string_view output);
std::optional<std::string> activated_profile_uuid(std::string_view output);
// The UUID that a "connection add" run reported; dcf::RuntimeError "NetworkManager did not
// report the <what>: <its error or output>" when it reported none.
std::string require_added_profile_uuid(const toolbox::CallResult& added, const std::string& what);

// The profiles that belong to a device: those listed on it now (unless `listed_belong` is
// false), those bound to it by connection.interface-name, and, of the profiles of `type` bound
// to no device and active on none but this one, those named one of `names` (or all of them with
// `all_unbound`). A profile bound to another device, or one of another type, never belongs: an
// SSID "eth0" does not select the Ethernet profile. Without `listed_belong`, a profile bound to
// no device that NetworkManager brought up on this one is someone else's, kept as it is.
struct DeviceProfiles {
  std::string device;
  std::string type;  // connection.type of the profiles the station makes for the device
  std::vector<std::string> names;
  bool all_unbound = false;
  bool listed_belong = true;
};

// What the listing tells of a device's profiles.
struct DeviceProfileSet {
  ConnectionList belonging;  // the device's profiles, in listing order
  // The others that NetworkManager could bring up on the device by itself: of its type and bound
  // to no device.
  ConnectionList rivals;
  // connection.autoconnect-priority by UUID, of the profiles whose binding was read (all but
  // those listed on the device, or all of them without `listed_belong`).
  std::unordered_map<std::string, int> priorities;
};

// Brings a Wi-Fi profile up with "sudo nmcli connection up uuid <uuid>", its WPA key given on
// nmcli's standard input as a passwd-file ("802-11-wireless-security.psk:<key>"), so that no
// argument, no file and no log line holds the key. The profile is to have
// 802-11-wireless-security.psk-flags 1 (the key is supplied at activation). A key with a line
// break or a null character is refused with dcf::ValueError before anything runs.
toolbox::CallResult connection_up_with_psk(const toolbox::SysCaller& runner,
                                           const std::string& uuid, const std::string& key);

// Joins the Wi-Fi network `ssid` with "sudo nmcli --ask device wifi connect <ssid>", the key
// given as the answer to nmcli's password question on its standard input: no argument and no log
// line holds it, and the profile NetworkManager makes keeps it for its own reconnections. Output
// is not logged. The key rule of connection_up_with_psk holds.
toolbox::CallResult wifi_connect_asking_key(const toolbox::SysCaller& runner,
                                            const std::string& ssid, const std::string& key);

// Lists NetworkManager's connection profiles. Its commands are not logged; its own lines go to
// the owner's logger.
class NetworkUtils {
 public:
  explicit NetworkUtils(log::Logger& logger) : _log(logger) {}

  // Every profile, or those on `device_filter` (when not empty) and, with `active_filter` true,
  // only the active ones. nmcli's exit status and error output are not looked at; a runner
  // error (nmcli cannot be started, its time limit, a stop) is thrown.
  ConnectionList get_nmcli_connections(const std::optional<std::string>& device_filter = {},
                                       std::optional<bool> active_filter = {}) const;
  // The profiles that belong to the device (see DeviceProfiles) and their rivals, in listing
  // order: one listing and one property read of the profiles not on the device (of all of them
  // without `listed_belong`). A profile's device field stays as listed (empty for one not
  // active).
  DeviceProfileSet get_device_profiles(const DeviceProfiles& which) const;

 private:
  log::Logger& _log;
  toolbox::SysCaller _sys_caller;
};

}  // namespace dcf::network
