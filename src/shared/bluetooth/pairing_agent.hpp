#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bluetooth/dbus/exported_object.hpp"
#include "log/logger.hpp"

namespace dcf::bluetooth {

// The pairing agent at "/test/agent". The station has no display and no keys, yet the agent
// registers as one that can show a number and take a yes: so the kernel asks it about a new
// pairing, the number to compare (RequestConfirmation) or a Just Works pairing to authorise
// (RequestAuthorization), according to the phone's own means. (What pairs without its yes is not
// answered by the UART service.) New phones may pair only within
// the pairing window: the set-up window's length (the access point's "reachable_time", in
// minutes, read when the agent is made, unless a length is given) from the first
// open_pairing_window() on the program clock. Inside it both questions are answered yes, once
// BlueZ has marked the device as trusted (bluetooth/device_trust.hpp); outside it, and when BlueZ
// does not take the mark, they are answered "org.bluez.Error.Rejected". Phones paired before keep
// their bond.
class Agent : public dbus::ExportedObject {
 public:
  static constexpr const char* PATH = "/test/agent";
  static constexpr const char* ERROR_REJECTED = "org.bluez.Error.Rejected";

  explicit Agent(dbus::Connection& bus, std::optional<double> window_seconds = std::nullopt);

  const std::string& get_path() const { return path; }
  // Opens the window now; later calls change nothing, so it opens once per agent.
  void open_pairing_window();
  // Seconds of the window still to come; 0 before it opened and once it has closed.
  double pairing_seconds_left() const;
  // Confirms (the passkey line) inside the window; rejects outside it.
  void RequestConfirmation(const std::string& device, std::uint32_t passkey);
  // Authorises a Just Works pairing inside the window; rejects outside it.
  void RequestAuthorization(const std::string& device);
  // BlueZ gave up a request before it was answered; only logged.
  void Cancel();
  // BlueZ no longer uses the agent (it unregistered it, or is stopping); only logged. When BlueZ
  // is back on the bus the peripheral registers the agent again.
  void Release();

  const std::string path;

 private:
  // Throws Rejected (its error line first) outside the window.
  void require_open_window(const char* request, const std::string& device) const;
  // Has BlueZ mark the device as one paired inside the window; Rejected (its error line first)
  // when BlueZ does not, so that no pairing goes through unmarked.
  void admit(const std::string& device);

  dcf::log::Logger& _log;
  const double _window_seconds;
  std::optional<double> _window_start;  // monotonic seconds; on the Bluetooth thread only
};

}  // namespace dcf::bluetooth
