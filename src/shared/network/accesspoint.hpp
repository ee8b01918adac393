#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "network/utils.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network {

// The set-up hotspot: the station's Wi-Fi device as a WPA-PSK access point, offered during a
// window of minutes from construction. Its profile is made once and brought up as often as
// needed; it is made again only when it is gone (the Wi-Fi reset removes the device's profiles).
// An activation that fails is tried again after a pause that doubles with each failure, from
// FIRST_RETRY_S up to LAST_RETRY_S: the first failure is an error line, the next ones are not,
// and the activation that succeeds is told. Its owner serialises creation and removal with its
// other NetworkManager commands.
class AccessPoint {
 public:
  static constexpr const char* _HOTSPOT_NAME = "KastelHotspot";
  static constexpr const char* _DEVICE = "wlan0";
  static constexpr double FIRST_RETRY_S = 15.0;
  static constexpr double LAST_RETRY_S = 240.0;

  // The window opens now, on the program clock, for `ap_reachable_time` minutes. Asks
  // NetworkManager once whether the hotspot already runs.
  AccessPoint(std::string ssid, std::string access_point_ip, int64_t ap_reachable_time);

  // Whether this object holds the hotspot to be up; runs no command.
  bool active() const { return _is_access_point_running.load(); }
  const std::string& ssid() const { return _ssid; }

  // Brings the hotspot profile up (registered first when there is none) with the key of NETWORK
  // access_point_pass, unless it is up already or a failed activation's pause lasts:
  // prepare_ad_hoc_network, then activate_ad_hoc_network.
  void create_ad_hoc_network();
  // The first half, the profile's commands (its owner's command lock held): the key to bring it
  // up with, or none when the hotspot is up already ("AP is already active") or the pause after
  // a failed activation has not passed.
  std::optional<std::string> prepare_ad_hoc_network();
  // The second half, without the owner's lock: brings the registered profile up, nmcli giving
  // the key when NetworkManager asks for it and waiting for the activation's end.
  void activate_ad_hoc_network(const std::string& key);
  // Takes the hotspot down when it is up.
  void remove_ad_hoc_network();
  // Whether the monotonic clock is past the window.
  bool has_access_point_time_expired() const;

  // (Re)creates the hotspot profile without its key, which is given at activation; returns that
  // key, read from the store.
  std::string _register_hotspot();
  // Whether NetworkManager lists an active profile named exactly as the hotspot.
  bool _check_hotspot_active();

 private:
  toolbox::CallResult nmcli(std::vector<std::string> args);
  // The hotspot profile's UUID as "connection add" reported it (or the listing showed it at
  // construction); empty while none is known.
  std::string hotspot_uuid() const;
  void set_hotspot_uuid(std::string uuid);
  // Whether the profile this object made (or found) is still there.
  bool hotspot_registered();
  std::string read_key();

  log::Logger& _log;
  const std::string _ssid;
  const std::string _access_point_ip;
  toolbox::SysCaller _sys_caller;
  const double _end_reachable_time;
  NetworkUtils _nu;
  config::ConfigHandler& _ch;
  std::atomic<bool> _is_access_point_running{false};
  mutable std::mutex _uuid_mutex;  // guards the three below
  std::string _hotspot_uuid;
  int _failed_activations = 0;    // since the last activation that succeeded or registration
  double _next_activation = 0.0;  // monotonic s: no activation before, after a failed one
};

}  // namespace dcf::network
