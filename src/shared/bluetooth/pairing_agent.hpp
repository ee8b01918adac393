#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bluetooth/dbus/exported_object.hpp"
#include "log/logger.hpp"

namespace dcf::bluetooth {

// The pairing agent at "/test/agent". The station has no display and no keys, yet the agent
// registers as one that can show a number and take a yes: so the kernel asks it about a new
// pairing, according to the phone's own means: the number to compare (RequestConfirmation), a
// Just Works pairing to authorise (RequestAuthorization), or a passkey for the phone's user to
// type (DisplayPasskey; DisplayPinCode for a PIN code). The numbers are written to the log. New
// phones may pair only within the pairing window: the set-up window's length (the access
// point's "reachable_time", in minutes, read when the agent is made, unless a length is given)
// from the first open_pairing_window() on the program clock. Inside it every question is
// answered yes; outside it "org.bluez.Error.Rejected" (BlueZ does not wait for an answer to
// DisplayPasskey: a phone that types the passkey still pairs, and is not answered by the UART
// service).
//
// The agent remembers each answer for the one pairing it was given for: until the pairing
// completes (bluetooth/pairing_recorder.hpp takes it then), BlueZ cancels the request, or
// PAIRING_PATIENCE has passed, after which that pairing is no longer going. A Cancel takes back
// every answer to a request (BlueZ sends it when the pairing failed before it took the answer);
// a passkey shown is not taken back, since BlueZ also ends the display with a Cancel when the
// pairing completes, just before it reports the pairing: that answer lasts DISPLAY_END_GRACE
// more.
class Agent : public dbus::ExportedObject {
 public:
  static constexpr const char* PATH = "/test/agent";
  static constexpr const char* ERROR_REJECTED = "org.bluez.Error.Rejected";
  // Seconds an answer waits for its pairing to complete: twice the kernel's 30 s, after which it
  // ends a pairing that makes no progress.
  static constexpr double PAIRING_PATIENCE = 60.0;
  // Seconds a passkey shown outlasts the Cancel that ends its display.
  static constexpr double DISPLAY_END_GRACE = 5.0;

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
  // The passkey the phone's user types, shown (the passkey line) inside the window; rejected
  // outside it. `entered`: the keys typed so far, when the phone reports them.
  void DisplayPasskey(const std::string& device, std::uint32_t passkey, std::uint16_t entered);
  // The PIN code to type on the phone, shown inside the window; rejected outside it.
  void DisplayPinCode(const std::string& device, const std::string& pincode);
  // BlueZ gave up a request, or ends a display: the answers to requests still open are taken
  // back, a passkey shown ends.
  void Cancel();
  // BlueZ no longer uses the agent (it unregistered it, or is stopping); only logged. When BlueZ
  // is back on the bus the peripheral registers the agent again.
  void Release();

  // The agent's answer about the device's pairing, taken: true for a yes inside the window,
  // false for a refusal, none when it was not asked (or the answer is older than the patience).
  std::optional<bool> take_answer(const std::string& device);
  // Forgets the answer about one device (its link ended), or every answer.
  void forget_answer(const std::string& device) { _answers.erase(device); }
  void forget_answers() { _answers.clear(); }

  const std::string path;

 private:
  struct Answer {
    bool yes = false;
    bool shown = false;  // a passkey or PIN code shown, not a request answered
    double until = 0;    // monotonic seconds
  };
  // Notes the answer about the device: a refusal, which throws Rejected (its error line first)
  // outside the window, else a yes.
  void answer(const char* request, const std::string& device, bool shown);

  dcf::log::Logger& _log;
  const double _window_seconds;
  std::optional<double> _window_start;     // monotonic seconds; on the Bluetooth thread only
  std::map<std::string, Answer> _answers;  // by device path; on the Bluetooth thread only
};

}  // namespace dcf::bluetooth
