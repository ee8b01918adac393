#include "sim/comm_module/car/car_model.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "sim/comm_module/car_notifications.hpp"
#include "sim/comm_module/session_id.hpp"

namespace dcf::sim::car {
namespace {

constexpr std::uint8_t SESSION_STARTED = 0x80;
constexpr std::uint8_t PAYMENT_SELECTED = 0x81;
constexpr std::uint8_t AUTHORIZATION_REQUESTED = 0x82;
constexpr std::uint8_t MODE_SELECTED = 0x83;
constexpr std::uint8_t SCHEDULES_REQUESTED = 0x84;
constexpr std::uint8_t DC_PARAMETERS = 0x85;
constexpr std::uint8_t CABLE_CHECK_REQUESTED = 0x87;
constexpr std::uint8_t PRE_CHARGE_STARTED = 0x88;
constexpr std::uint8_t START_REQUESTED = 0x89;
constexpr std::uint8_t STOP_REQUESTED = 0x8A;
constexpr std::uint8_t WELDING_STARTED = 0x8B;
constexpr std::uint8_t SESSION_STOPPED = 0x8C;
constexpr std::uint8_t SESSION_ERROR = 0x8E;

constexpr std::uint8_t UPDATE_TIMED_OUT = 23;
constexpr int STATUS_SHUTDOWN = 2;
constexpr int STATUS_EMERGENCY_SHUTDOWN = 5;
constexpr double PRE_CHARGE_CURRENT = 2;
constexpr double PRE_CHARGE_WINDOW_V = 10;
constexpr double DC_PARAMETER_PERIOD_S = 0.1;
// How long the car's welding detection lasts before it ends its session, s: long enough for the
// station to see its output at rest.
constexpr double WELDING_S = 1.0;
constexpr std::uint32_t TIMEOUT_S = 60;
constexpr std::uint8_t FULL_SOC = 100;
constexpr std::uint8_t BULK_SOC = 80;
constexpr int PILOT_A = 0, PILOT_B = 1, PILOT_C = 2;

// A physical value as a whole number that fits the notification's 16-bit mantissa: rounded,
// and coarser in steps of ten when it is too large.
n::Value value_of(double number) {
  std::int64_t mantissa = std::llround(number);
  std::int64_t scale = 1;
  while (mantissa > 32767 || mantissa < -32768) {
    mantissa = std::llround(static_cast<double>(mantissa) / 10);
    scale *= 10;
  }
  return mantissa * scale;
}

}  // namespace

CarModel::CarModel(Scenario scenario, CommModuleModel& module, ControlPilotService& pilot,
                   SimCar& car)
    : _s(std::move(scenario)),
      _module(module),
      _pilot(pilot),
      _car(car),
      _soc(_s.initial_soc),
      _watchdog(
          [this](std::chrono::nanoseconds delay, std::function<void()> action) {
            later(std::chrono::duration<double>(delay).count(), std::move(action));
          },
          [this] {
            send(SESSION_ERROR, encode(n::SessionError{UPDATE_TIMED_OUT}));
            send(SESSION_STOPPED, encode(n::SessionStopped{0}));
            finish("update_timeout");
          }) {}

CarModel::~CarModel() {
  _car.matching_succeeds = true;
}

void CarModel::later(double seconds, std::function<void()> action) {
  _module.after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
      [alive = std::weak_ptr<int>(_alive), generation = _generation, action = std::move(action),
       this] {
        if (!alive.expired() && generation == _generation) {
          action();
        }
      });
}

void CarModel::start() {
  later(_s.plug_in_s, [this] { plug_in(); });
}

std::string CarModel::state() const {
  return fmt::format("session {} phase {} plugged {}", _number, phase_name(_phase),
                     _plugged ? 1 : 0);
}

void CarModel::send(std::uint8_t sub_id, std::vector<std::uint8_t> payload) {
  if (_malformed == sub_id && !payload.empty()) {
    _malformed.reset();
    payload.pop_back();
  }
  car::send(_module, sub_id, std::move(payload));
}

// The faults that change one step of the session hold for that step, at whichever phase named.
bool CarModel::has_fault(FaultKind kind) const {
  for (const Fault& fault : _s.faults) {
    if (fault.kind == kind && fault.applies_to(_number)) {
      return true;
    }
  }
  return false;
}

// --- plugging in and out ---

void CarModel::plug_in() {
  ++_number;
  _plugged = true;
  _matched = false;
  _authorised = false;
  _start_requested = false;
  _soc = _log ? _log->soc() : _s.initial_soc;
  // Each session has an id of its own, which the module makes when it sets the session up.
  _session_id = new_session_id();
  _log.emplace(_session_id, _s.evcc_id, _soc, _s.capacity_wh);
  enter(Phase::plug_in);
  if (!_log->ended()) {
    enter(Phase::slac);
  }
  if (_log->ended()) {
    return;  // a fault ended it before the car showed itself
  }
  _car.matching_succeeds = !has_fault(FaultKind::slac_failure);
  _pilot.set_car_state(PILOT_B, _module);
}

void CarModel::unplug() {
  _plugged = false;
  _matched = false;
  _pilot.set_car_state(PILOT_A, _module);
  if (_number < _s.sessions) {
    later(_s.pause_s, [this] { plug_in(); });
  }
}

void CarModel::matching_ended(bool matched) {
  if (!_plugged || _active || _log->ended()) {
    return;
  }
  if (!matched) {
    finish("slac_failure");
    return;
  }
  _matched = true;
  try_begin();
}

void CarModel::module_reset() {
  _listening = false;
  _matched = false;
  if (_active) {
    finish("module_reset");
  }
}

// --- the session ---

void CarModel::try_begin() {
  if (!_plugged || !_matched || !_listening || _active || _log->ended()) {
    return;
  }
  _active = true;
  enter(Phase::session_start);
  if (!_active) {
    return;  // a fault ended it
  }
  send(SESSION_STARTED, payload_of(SESSION_STARTED));
  send(PAYMENT_SELECTED, payload_of(PAYMENT_SELECTED));
  enter(Phase::authorization);
  request_authorization();
}

void CarModel::enter(Phase phase) {
  _phase = phase;
  for (const Fault& fault : _s.faults) {
    if (fault.phase != phase || !fault.applies_to(_number)) {
      continue;
    }
    if (fault.after_s == 0) {
      fire(fault);
    } else {
      later(fault.after_s, [this, fault] { fire(fault); });
    }
  }
  for (const Card& card : _s.cards) {
    if (card.phase == phase && card.applies_to(_number)) {
      later(card.after_s, [this, card] { present_card(card); });
    }
  }
}

// The card is taken away after its hold even when the session has moved on meanwhile.
void CarModel::present_card(const Card& card) {
  if (!_car.card_reader) {
    _module.trace("car", "card " + card.uid + " not presented: no reader");
    return;
  }
  _module.trace("car", "card " + card.uid + " presented");
  _car.card_reader(card.uid, true);
  _module.after(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(card.hold_s)),
                [alive = std::weak_ptr<int>(_alive), uid = card.uid, this] {
                  if (!alive.expired()) {
                    _car.card_reader(uid, false);
                  }
                });
}

void CarModel::fire(const Fault& fault) {
  const std::string how = "fault " + std::string(fault_name(fault.kind));
  switch (fault.kind) {
    case FaultKind::negative_target:
      _negative_target = true;
      return;
    case FaultKind::malformed:
      _malformed = fault.sub_id;
      return;
    case FaultKind::slac_failure:
    case FaultKind::no_cable_check:
    case FaultKind::unoffered_mode:
      return;  // they change the phase's own step
    case FaultKind::session_error:
      send(SESSION_ERROR, encode(n::SessionError{fault.code}));
      send(SESSION_STOPPED, encode(n::SessionStopped{0}));
      break;
    case FaultKind::session_stop:
      send(SESSION_STOPPED, encode(n::SessionStopped{fault.closure_type}));
      break;
    case FaultKind::unplug:
      finish(how);
      unplug();
      return;
    case FaultKind::pilot:
      _pilot.set_car_state(fault.pilot_state, _module);
      break;
  }
  finish(how);
}

void CarModel::request_authorization() {
  if (!_active || _authorised) {
    return;
  }
  send(AUTHORIZATION_REQUESTED, payload_of(AUTHORIZATION_REQUESTED));
  later(1, [this] { request_authorization(); });
}

void CarModel::station_request(const HostFrame& frame) {
  const std::vector<std::uint8_t>& data = frame.payload;
  switch (frame.sub_id) {
    case 0x6A:
      _listening = true;
      try_begin();
      return;
    case 0x70:
      _listening = false;
      return;
    case 0x63:
      if (const std::optional<StationUpdate> update = decode_update(data)) {
        take_update(*update);
      }
      return;
    default:
      break;
  }
  if (!_active) {
    return;
  }
  switch (frame.sub_id) {
    case 0x6B:  // authorisation: 00 granted
      if (_phase == Phase::authorization && data[0] == 0) {
        _authorised = true;
        enter(Phase::mode);
        if (_active) {
          send(MODE_SELECTED, payload_of(MODE_SELECTED));
          enter(Phase::schedules);
        }
        if (_active) {
          send(SCHEDULES_REQUESTED, payload_of(SCHEDULES_REQUESTED));
        }
      }
      break;
    case 0x6C:  // schedules answer: the car takes the first schedule tuple offered
      if (_phase == Phase::schedules) {
        _schedule_tuple_id = data[1] > 0 ? static_cast<std::uint16_t>(data[2] << 8 | data[3]) : 1;
        _pilot.set_car_state(PILOT_C, _module);
        enter(Phase::cable_check);
        if (!_active) {
          break;
        }
        if (has_fault(FaultKind::no_cable_check)) {
          finish("fault no_cable_check");
          break;
        }
        send(CABLE_CHECK_REQUESTED, payload_of(CABLE_CHECK_REQUESTED));
      }
      break;
    case 0x6D:  // cable check: 00 finished
      if (_phase == Phase::cable_check && data[0] == 0) {
        enter(Phase::pre_charge);
        if (_active) {
          send(PRE_CHARGE_STARTED, {});
          tick();
        }
      }
      break;
    case 0x6E:  // start charging answered
      if (_phase == Phase::pre_charge && _start_requested) {
        _charge_started = Clock::now();
        enter(Phase::current_demand);
      }
      break;
    case 0x6F:  // stop charging answered, or the station's own stop
      if (_phase == Phase::stop_charging) {
        _pilot.set_car_state(PILOT_B, _module);
        enter(Phase::welding);
        if (_active) {
          send(WELDING_STARTED, {});
          later(WELDING_S, [this] {
            send(SESSION_STOPPED, encode(n::SessionStopped{0}));
            finish(_stop_reason);
          });
        }
      } else {
        send(SESSION_STOPPED, encode(n::SessionStopped{0}));
        finish("station_stop");
      }
      break;
    case 0x75:  // the station's notification: 00 stop (no renegotiation)
      if (data[0] == 0 && (_phase == Phase::pre_charge || _phase == Phase::current_demand)) {
        request_stop("station_notification");
      }
      break;
    default:
      break;
  }
}

void CarModel::tick() {
  if (!_active || (_phase != Phase::pre_charge && _phase != Phase::current_demand)) {
    return;
  }
  send(DC_PARAMETERS, payload_of(DC_PARAMETERS));
  _negative_target = false;
  later(DC_PARAMETER_PERIOD_S, [this] { tick(); });
}

void CarModel::take_update(const StationUpdate& update) {
  if (!_active) {
    return;
  }
  _log->take(update, Clock::now());
  _soc = _log->soc();
  _watchdog.update();
  if (_phase == Phase::pre_charge && !_start_requested &&
      std::abs(update.present_voltage - _s.battery_voltage) <= PRE_CHARGE_WINDOW_V) {
    _start_requested = true;
    send(START_REQUESTED, payload_of(START_REQUESTED));
  }
  if (_phase != Phase::pre_charge && _phase != Phase::current_demand) {
    return;
  }
  if (update.status == STATUS_SHUTDOWN) {
    request_stop("status_shutdown");
  } else if (update.status == STATUS_EMERGENCY_SHUTDOWN) {
    request_stop("status_emergency_shutdown");
  } else if (_phase == Phase::current_demand) {
    if (_s.stop_after_s) {
      if (Clock::now() - _charge_started >= std::chrono::duration<double>(*_s.stop_after_s)) {
        request_stop("duration");
      }
    } else if (_soc >= _s.target_soc) {
      request_stop("target_soc");
    }
  }
}

void CarModel::request_stop(const std::string& why) {
  _stop_reason = why;
  enter(Phase::stop_charging);
  if (_active) {
    send(STOP_REQUESTED, payload_of(STOP_REQUESTED));
  }
}

void CarModel::finish(const std::string& how) {
  if (_log->ended()) {
    return;
  }
  _active = false;
  _watchdog.disarm();
  ++_generation;  // the session's timers end here
  _log->end(how);
  _summaries.push_back(_log->json_line());
  _module.trace("car", _summaries.back());
  if (_plugged && how != "fault unplug") {
    later(_s.unplug_s, [this] { unplug(); });
  }
}

// --- the notifications' contents ---

std::vector<std::uint8_t> CarModel::payload_of(std::uint8_t sub_id) const {
  const auto soc = static_cast<std::uint8_t>(std::floor(_soc));
  switch (sub_id) {
    case SESSION_STARTED:
      return encode(
          n::SessionStarted{static_cast<std::uint8_t>(_s.iso ? 1 : 0), _session_id, _s.evcc_id});
    case PAYMENT_SELECTED:
      return encode(n::PaymentSelected{0});
    case AUTHORIZATION_REQUESTED:
      return encode(n::AuthorizationStatusRequested{TIMEOUT_S});
    case MODE_SELECTED: {
      std::uint8_t mode = _s.energy_transfer_mode;
      for (const Fault& fault : _s.faults) {
        if (fault.kind == FaultKind::unoffered_mode && fault.applies_to(_number)) {
          mode = fault.mode;
        }
      }
      n::EnergyTransferModeSelected record{
          .max_voltage = value_of(_s.max_voltage),
          .max_current = value_of(_s.max_current),
          .max_power = value_of(_s.max_power),
          .selected_energy_transfer_mode = mode,
          .energy_capacity = value_of(_s.capacity_wh),
          .ready = true,
          .error_code = 0,
          .soc = soc,
      };
      if (_s.iso) {  // what DIN's request lacks
        record.departure_time = 0;
        record.min_current = std::int64_t{0};
      }
      record.energy_request =
          value_of(std::max(0.0, (_s.target_soc - _soc) / 100 * _s.capacity_wh));
      record.full_soc = FULL_SOC;
      record.bulk_soc = BULK_SOC;
      return encode(record);
    }
    case SCHEDULES_REQUESTED:
      return encode(n::SchedulesRequested{TIMEOUT_S, 24});
    case DC_PARAMETERS: {
      const bool charging = _phase == Phase::current_demand;
      double target_current = charging ? _s.current_demand : PRE_CHARGE_CURRENT;
      if (_negative_target) {
        target_current = -1;
      }
      return encode(n::DCChargeParametersChanged{
          .max_voltage = value_of(_s.max_voltage),
          .max_current = value_of(_s.max_current),
          .max_power = value_of(_s.max_power),
          .ready = true,
          .error_code = 0,
          .soc = soc,
          .target_voltage = value_of(_s.battery_voltage),
          .target_current = value_of(target_current),
          .full_soc = _s.iso ? std::optional<std::uint8_t>(FULL_SOC) : std::nullopt,
          .bulk_soc = _s.iso ? std::optional<std::uint8_t>(BULK_SOC) : std::nullopt,
          .charging_complete = static_cast<std::uint8_t>(_soc >= _s.target_soc ? 1 : 0),
      });
    }
    case CABLE_CHECK_REQUESTED:
      return encode(n::CableCheckRequested{TIMEOUT_S});
    case START_REQUESTED:
      return encode(n::StartChargingRequested{TIMEOUT_S, _schedule_tuple_id, {}});
    case STOP_REQUESTED:
      return encode(n::StopChargingRequested{TIMEOUT_S, false});
    default:
      return {};
  }
}

}  // namespace dcf::sim::car
