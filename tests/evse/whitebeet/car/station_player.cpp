#include "tests/evse/whitebeet/car/station_player.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/evse/config/evse_config.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet::testing {
namespace {

// The listen list of the V2G message thread.
const std::vector<int> LISTEN = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                                 0x89, 0x8A, 0x8B, 0x8C, 0x8E, 0x8F, 0x90, 0x91};

double number(const notifications::Value& value) {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

}  // namespace

StationPlayer::StationPlayer(Whitebeet& driver) : _driver(driver) {}

StationPlayer::~StationPlayer() {
  stop_threads();
}

bool StationPlayer::match() {
  _driver.controlPilotStart();
  _driver.controlPilotSetDutyCycle(100);
  _driver.slacStart(1);
  if (!dcf::testing::wait_until([&] { return _driver.controlPilotGetState() == 1; },
                                std::chrono::seconds(20))) {
    return false;
  }
  _driver.controlPilotSetDutyCycle(5);
  _driver.slacStartMatching();
  std::optional<bool> matched;
  dcf::testing::wait_until(
      [&] {
        matched = _driver.slacMatch();
        return matched.has_value();
      },
      std::chrono::seconds(20));
  return matched.value_or(false);
}

void StationPlayer::set_up_session() {
  _driver.v2gSetMode(1);
  _driver.v2gEvseSetConfiguration(EVSE_CONFIG);
  _driver.v2gEvseSetDcChargingParameters(DcLimits{.isolation_level = 0,
                                                  .min_voltage = std::int64_t{0},
                                                  .min_current = std::int64_t{0},
                                                  .max_voltage = std::int64_t{1000},
                                                  .max_current = std::int64_t{133},
                                                  .max_power = std::int64_t{40000},
                                                  .peak_current_ripple = 0.5,
                                                  .status = 1});
  _driver.v2gEvseStartListen();
  _running = true;
  _messages = std::thread([this] { message_loop(); });
}

void StationPlayer::end_session() {
  stop_threads();
  _driver.v2gEvseStopListen();
  _driver.slacStop();
  _driver.controlPilotSetDutyCycle(100);
  _charging = false;
  _feed_paused = false;
  _status = 0;
}

void StationPlayer::stop_threads() {
  _running = false;
  _feeding = false;
  if (_messages.joinable()) {
    _messages.join();
  }
  if (_feed.joinable()) {
    _feed.join();
  }
}

void StationPlayer::message_loop() {
  while (_running) {
    const auto got = _driver.v2gEvseReceiveRequestSilent(Whitebeet::v2g_mod_id, LISTEN,
                                                         {.timeout = 0.1, .noisy_timeout = false});
    if (got) {
      try {
        take(got->sub_id, got->payload);
      } catch (const std::exception& e) {
        std::lock_guard guard(_mutex);
        _refusals.push_back(fmt::format("{:02x}: {}", got->sub_id, e.what()));
      }
    }
  }
}

void StationPlayer::take(std::uint8_t sub_id, const Bytes& payload) {
  {
    std::lock_guard guard(_mutex);
    _notifications.push_back(fmt::format("{:02x}", sub_id));
  }
  switch (sub_id) {
    case 0x82:
      _driver.v2gEvseParseAuthorizationStatusRequested(payload);
      _driver.v2gEvseSetAuthorizationStatus(true);
      break;
    case 0x83: {
      const auto mode = _driver.v2gEvseParseEnergyTransferModeSelected(payload);
      {
        std::lock_guard guard(_mutex);
        _mode = mode;
      }
      const auto& offered = EVSE_CONFIG.energy_transfer_mode;
      if (std::find(offered.begin(), offered.end(), mode.selected_energy_transfer_mode) ==
          offered.end()) {
        _driver.v2gEvseStopCharging();
      }
      break;
    }
    case 0x84:
      _driver.v2gEvseParseSchedulesRequested(payload);
      _driver.v2g_evse_set_schedules(Schedules{
          .code = 0, .schedule_tuples = {{SCHEDULE_TUPLE_ID, {{0, 86400, std::int64_t{20000}}}}}});
      if (!_feeding.exchange(true)) {
        _feed = std::thread([this] { feed_loop(); });
      }
      break;
    case 0x85: {
      const auto dc = _driver.v2gEvseParseDCChargeParametersChanged(payload);
      _target_voltage = number(dc.target_voltage);
      _target_current = number(dc.target_current);
      break;
    }
    case 0x87:
      _driver.v2gEvseParseCableCheckRequested(payload);
      _driver.v2gEvseSetCableCheckFinished(true);
      break;
    case 0x89: {
      const auto start = _driver.v2gEvseParseStartChargingRequested(payload);
      std::lock_guard guard(_mutex);
      _start = start;
    }
      _driver.v2gEvseStartCharging();
      _charging = true;
      break;
    case 0x8A:
      _driver.v2gEvseParseStopChargingRequested(payload);
      _charging = false;
      _driver.v2gEvseStopCharging();
      break;
    case 0x8C:
      _driver.v2gEvseParseSessionStopped(payload);
      _feeding = false;
      break;
    case 0x8E: {
      const int code = _driver.v2gEvseParseSessionError(payload).error_code;
      std::lock_guard guard(_mutex);
      _errors.push_back(code);
      break;
    }
    default:
      break;
  }
}

void StationPlayer::feed_loop() {
  while (_feeding) {
    if (_feed_paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing, not a wait
      continue;
    }
    // The output follows the car's targets once pre-charge has begun; current flows only
    // while charging.
    try {
      _driver.v2gEvseUpdateDcChargingParameters(DcUpdate{
          .isolation_level = 1,
          .present_voltage = static_cast<std::int64_t>(_target_voltage.load()),
          .present_current = static_cast<std::int64_t>(_charging ? _target_current.load() : 0.0),
          .max_voltage = std::int64_t{1000},
          .max_current = std::int64_t{133},
          .max_power = std::int64_t{40000},
          .status = _status});
    } catch (const std::exception& e) {
      std::lock_guard guard(_mutex);
      _refusals.push_back(std::string("update: ") + e.what());
    }
  }
}

std::vector<std::string> StationPlayer::notifications() {
  std::lock_guard guard(_mutex);
  return _notifications;
}

std::vector<int> StationPlayer::session_errors() {
  std::lock_guard guard(_mutex);
  return _errors;
}

std::vector<std::string> StationPlayer::refusals() {
  std::lock_guard guard(_mutex);
  return _refusals;
}

std::optional<notifications::StartChargingRequested> StationPlayer::start_requested() {
  std::lock_guard guard(_mutex);
  return _start;
}

std::optional<notifications::EnergyTransferModeSelected> StationPlayer::mode_selected() {
  std::lock_guard guard(_mutex);
  return _mode;
}

int StationPlayer::count(const std::string& sub_id) {
  const std::vector<std::string> all = notifications();
  return static_cast<int>(std::count(all.begin(), all.end(), sub_id));
}

}  // namespace dcf::evse::whitebeet::testing
