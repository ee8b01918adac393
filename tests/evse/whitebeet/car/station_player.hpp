#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/evse/whitebeet/whitebeet.hpp"

namespace dcf::evse::whitebeet::testing {

// The station's part of a DC session, played by the driver's commands only, in the order the
// charging states give them: the pilot and matching, the set-up after READY, then a message
// thread that answers the car's notifications and a DC update feed on its own thread, back to
// back, from the schedules answer until the car's session stopped.
class StationPlayer {
 public:
  explicit StationPlayer(Whitebeet& driver);
  ~StationPlayer();

  // Pilot on at 100 %, SLAC started; once the car shows pilot B: 5 % and matching. The
  // matching's outcome, or false when the car never plugs in.
  bool match();
  // After READY: mode, configuration, session limits, listen; starts the message thread.
  void set_up_session();
  // Ends the message thread and the feed; stops listening.
  void end_session();

  // The car's notifications taken so far, in order ("80", "85", ...), and the session errors.
  std::vector<std::string> notifications();
  std::vector<int> session_errors();
  bool has(const std::string& sub_id) { return count(sub_id) > 0; }
  int count(const std::string& sub_id);
  // The parsers' refusals of the car's notifications ("85: Invalid target current: -1").
  std::vector<std::string> refusals();
  // The car's last energy transfer mode selection.
  std::optional<notifications::EnergyTransferModeSelected> mode_selected();
  // The car's start-charging request.
  std::optional<notifications::StartChargingRequested> start_requested();
  // The id of the one schedule tuple the station offers.
  static constexpr std::int64_t SCHEDULE_TUPLE_ID = 3;

  // The EVSE status the feed sends from now on.
  void set_status(int status) { _status = status; }
  // The feed stops sending, as a station whose feed thread hangs.
  void stop_feed() { _feed_paused = true; }
  // The station's stop notification to the car (renegotiation false).
  void notify_stop() { _driver.v2gEvseSendNotification(false, 20); }

 private:
  void message_loop();
  void feed_loop();
  void take(std::uint8_t sub_id, const Bytes& payload);
  void stop_threads();

  Whitebeet& _driver;
  std::mutex _mutex;  // guards the lists, _mode and _start
  std::vector<std::string> _notifications;
  std::vector<int> _errors;
  std::vector<std::string> _refusals;
  std::optional<notifications::EnergyTransferModeSelected> _mode;
  std::optional<notifications::StartChargingRequested> _start;
  std::atomic<bool> _running{false};
  std::atomic<bool> _feeding{false};
  std::atomic<bool> _feed_paused{false};
  std::atomic<bool> _charging{false};
  std::atomic<int> _status{0};
  std::atomic<double> _target_voltage{0};
  std::atomic<double> _target_current{0};
  std::thread _messages;
  std::thread _feed;
};

}  // namespace dcf::evse::whitebeet::testing
