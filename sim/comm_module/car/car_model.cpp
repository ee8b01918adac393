#include "sim/comm_module/car/car_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sim/comm_module/car_notifications.hpp"
#include "sim/comm_module/session_id.hpp"
#include "sim/comm_module/station_requests.hpp"

namespace dcf::sim::car {
namespace {

constexpr std::uint8_t UPDATE_TIMED_OUT = 23;
constexpr int STATUS_SHUTDOWN = 2;
constexpr int STATUS_EMERGENCY_SHUTDOWN = 5;
constexpr double PRE_CHARGE_CURRENT = 2;
constexpr double DC_PARAMETER_PERIOD_S = 0.1;
// How long the car's welding detection lasts before it ends its session, s: long enough for the
// station to see its output at rest.
constexpr double WELDING_S = 1.0;
constexpr std::uint8_t FULL_SOC = 100;
constexpr std::uint8_t BULK_SOC = 80;
constexpr int PILOT_A = 0, PILOT_B = 1, PILOT_C = 2;
// The car's DC error codes: the current or the voltage the station delivers is wrong.
constexpr std::uint8_t CURRENT_DIFFERENTIAL = 5;
constexpr std::uint8_t VOLTAGE_OUT_OF_RANGE = 6;
constexpr double UNLIMITED = std::numeric_limits<double>::infinity();

// A time-out field of a notification: the limit in whole seconds.
std::uint32_t timeout_field(double seconds) {
  return static_cast<std::uint32_t>(std::max(0.0, std::ceil(seconds)));
}

}  // namespace

CarModel::CarModel(Scenario scenario, CommModuleModel& module, ControlPilotService& pilot,
                   SimCar& car)
    : _s(std::move(scenario)),
      _limits(_s.iso, _s.loosened),
      _module(module),
      _pilot(pilot),
      _car(car),
      _soc(_s.initial_soc),
      _offered_voltage(UNLIMITED),
      _offered_current(UNLIMITED),
      _offered_power(UNLIMITED),
      _watchdog(
          _limits.duration(Limit::dc_update),
          [this](std::chrono::nanoseconds delay, std::function<void()> action) {
            later(std::chrono::duration<double>(delay).count(), std::move(action));
          },
          [this] {
            // The module's own limit: it ends the session as the station's fault.
            _log->broke({{"limit", "dc_update"}, {"seconds", _limits.seconds(Limit::dc_update)}});
            send(SESSION_ERROR, encode(SessionError{UPDATE_TIMED_OUT}));
            send(SESSION_STOPPED, encode(SessionStopped{0}));
            finish("limit dc_update");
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
  if (_silent) {
    return;
  }
  if (_malformed == sub_id && !payload.empty()) {
    _malformed.reset();
    payload.pop_back();
  }
  car::send(_module, sub_id, std::move(payload));
  _sequence_id = 0;  // the car spoke: the module's sequence timer starts anew when it owes again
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
  _voltage_reached = false;
  _silent = false;
  _error_code = 0;
  _check.emplace(_s.max_voltage);
  std::map<std::string, double> loosened;
  for (const auto& [limit, seconds] : _limits.loosened()) {
    loosened[std::string(limit_name(limit))] = seconds;
  }
  _log->loosened(std::move(loosened));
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
  arm(Limit::communication_setup);
  try_begin();
}

void CarModel::module_reset() {
  _listening = false;
  _matched = false;
  if (_active) {
    finish("module_reset");
  }
}

// --- limits ---

void CarModel::arm(Limit limit) {
  const std::uint64_t id = ++_deadline_ids;
  _deadlines[limit] = id;
  later(_limits.seconds(limit), [this, limit, id] {
    const auto armed = _deadlines.find(limit);
    if (armed != _deadlines.end() && armed->second == id) {
      _deadlines.erase(armed);
      give_up(limit);
    }
  });
}

void CarModel::disarm(Limit limit) {
  _deadlines.erase(limit);
}

void CarModel::give_up(Limit limit) {
  _log->broke({{"limit", limit_name(limit)}, {"seconds", _limits.seconds(limit)}});
  if (_car.pilot_state == PILOT_C) {
    _pilot.set_car_state(PILOT_B, _module);
  }
  if (_active) {
    send(SESSION_STOPPED, encode(SessionStopped{0}));
  }
  finish("limit " + std::string(limit_name(limit)));
}

// The module waits for the car's next request for its sequence limit; the car's timers do not
// run it, as the module's own clock goes on after the car has gone quiet.
void CarModel::owe_request() {
  const std::uint64_t id = ++_deadline_ids;
  _sequence_id = id;
  _module.after(_limits.duration(Limit::sequence), [alive = std::weak_ptr<int>(_alive), id, this] {
    if (!alive.expired() && _sequence_id == id && _plugged) {
      module_ends_session();
    }
  });
}

void CarModel::module_ends_session() {
  _sequence_id = 0;
  if (!_log->ended()) {
    _log->broke({{"limit", "sequence"}, {"seconds", _limits.seconds(Limit::sequence)}});
  }
  // The module's notification, whatever the car does.
  car::send(_module, SESSION_STOPPED, encode(SessionStopped{0}));
  if (!_log->ended()) {
    finish("limit sequence");
  } else if (_silent) {
    // The silent car's session is over for the module too; its driver now unplugs.
    _module.after(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::duration<double>(_s.unplug_s)),
                  [alive = std::weak_ptr<int>(_alive), this] {
                    if (!alive.expired()) {
                      unplug();
                    }
                  });
  }
}

// --- the session ---

void CarModel::try_begin() {
  if (!_plugged || !_matched || !_listening || _active || _log->ended()) {
    return;
  }
  disarm(Limit::communication_setup);
  _active = true;
  enter(Phase::session_start);
  if (!_active) {
    return;  // a fault ended it
  }
  send(SESSION_STARTED, payload_of(SESSION_STARTED));
  send(PAYMENT_SELECTED, payload_of(PAYMENT_SELECTED));
  enter(Phase::authorization);
  if (_active) {
    _authorization_asked = _module.now();
    arm(Limit::authorization);
    request_authorization();
  }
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

void CarModel::step(Phase phase, std::function<void()> action) {
  double delay = 0;
  for (const Fault& fault : _s.faults) {
    if (fault.kind == FaultKind::slow && fault.phase == phase && fault.applies_to(_number)) {
      delay = fault.seconds;
    }
  }
  if (delay == 0) {
    action();
    return;
  }
  owe_request();
  later(delay, [this, action = std::move(action)] {
    if (_active) {
      action();
    }
  });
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
    case FaultKind::slow:
      return;  // they change the phase's own step
    case FaultKind::session_error:
      send(SESSION_ERROR, encode(SessionError{fault.code}));
      send(SESSION_STOPPED, encode(SessionStopped{0}));
      break;
    case FaultKind::session_stop:
      send(SESSION_STOPPED, encode(SessionStopped{fault.closure_type}));
      break;
    case FaultKind::unplug:
      finish(how);
      unplug();
      return;
    case FaultKind::pilot:
      _pilot.set_car_state(fault.pilot_state, _module);
      break;
    case FaultKind::silent:
      // From here on the car neither sends nor answers; the module still counts its silence.
      finish(how);
      _silent = true;
      owe_request();
      return;
  }
  finish(how);
}

void CarModel::request_authorization() {
  if (!_active || _authorised) {
    return;
  }
  const double waited = std::chrono::duration<double>(_module.now() - _authorization_asked).count();
  send(AUTHORIZATION_REQUESTED, encode(AuthorizationRequested{timeout_field(
                                    _limits.seconds(Limit::authorization) - waited)}));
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
    case 0x62:
      if (const std::optional<DcLimits> limits = read_dc_limits(data)) {
        _offered_voltage = limits->max_voltage.value();
        _offered_current = limits->max_current.value();
        _offered_power = limits->max_power.value();
      }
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
    case 0x6B:  // the station's grant
      if (_phase == Phase::authorization && read_verdict(data) == true && !_authorised) {
        _authorised = true;
        disarm(Limit::authorization);
        step(Phase::authorization, [this] {
          enter(Phase::mode);
          if (_active) {
            send(MODE_SELECTED, payload_of(MODE_SELECTED));
            enter(Phase::schedules);
          }
          if (_active) {
            arm(Limit::charge_parameter);
            send(SCHEDULES_REQUESTED, payload_of(SCHEDULES_REQUESTED));
          }
        });
      }
      break;
    case 0x6C:  // schedules: the car takes the first schedule tuple offered
      if (_phase == Phase::schedules && _deadlines.count(Limit::charge_parameter) != 0) {
        _schedule_tuple_id = first_schedule_tuple(data).value_or(1);
        disarm(Limit::charge_parameter);
        step(Phase::schedules, [this] {
          _pilot.set_car_state(PILOT_C, _module);
          enter(Phase::cable_check);
          if (!_active) {
            return;
          }
          if (has_fault(FaultKind::no_cable_check)) {
            finish("fault no_cable_check");
            return;
          }
          arm(Limit::cable_check);
          send(CABLE_CHECK_REQUESTED, payload_of(CABLE_CHECK_REQUESTED));
        });
      }
      break;
    case 0x6D:  // the station's end of the cable check
      if (_phase == Phase::cable_check && read_verdict(data) == true &&
          _deadlines.count(Limit::cable_check) != 0) {
        disarm(Limit::cable_check);
        step(Phase::cable_check, [this] {
          enter(Phase::pre_charge);
          if (_active) {
            arm(Limit::pre_charge);
            send(PRE_CHARGE_STARTED, {});
            tick();
          }
        });
      }
      break;
    case 0x6E:  // start charging answered
      if (_phase == Phase::pre_charge && _start_requested) {
        disarm(Limit::power_delivery);
        _charge_started = _module.now();
        enter(Phase::current_demand);
      }
      break;
    case 0x6F:  // stop charging answered, or the station's own stop
      if (_phase == Phase::stop_charging) {
        disarm(Limit::power_delivery);
        _pilot.set_car_state(PILOT_B, _module);
        enter(Phase::welding);
        if (_active) {
          send(WELDING_STARTED, {});
          later(WELDING_S, [this] {
            send(SESSION_STOPPED, encode(SessionStopped{0}));
            finish(_stop_reason);
          });
        }
      } else {
        send(SESSION_STOPPED, encode(SessionStopped{0}));
        finish("station_stop");
      }
      break;
    case 0x75:  // the station's notification: stop (no renegotiation)
      if (const auto notice = read_station_notice(data);
          notice && !notice->renegotiation &&
          (_phase == Phase::pre_charge || _phase == Phase::current_demand)) {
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
  const bool charging = _phase == Phase::current_demand;
  _check->request(_module.now(), target_voltage(), charging ? demand() : PRE_CHARGE_CURRENT);
  send(DC_PARAMETERS, payload_of(DC_PARAMETERS));
  _negative_target = false;
  later(DC_PARAMETER_PERIOD_S, [this] { tick(); });
}

void CarModel::take_update(const StationUpdate& update) {
  if (!_active) {
    return;
  }
  const Clock::time_point now = _module.now();
  _log->take(update, now);
  _soc = _log->soc();
  _watchdog.update();
  _offered_voltage = update.max_voltage.value_or(_offered_voltage);
  _offered_current = update.max_current.value_or(_offered_current);
  _offered_power = update.max_power.value_or(_offered_power);
  if (_phase != Phase::pre_charge && _phase != Phase::current_demand) {
    return;
  }
  _check->offer(now, update.max_voltage, update.max_current, update.max_power);
  if (const auto found = _check->judge(now, update.present_voltage, update.present_current)) {
    overshoot(*found);
    return;
  }
  if (_phase == Phase::pre_charge && !_voltage_reached &&
      std::abs(update.present_voltage - target_voltage()) <= DeliveryCheck::VOLTAGE_TOLERANCE_V) {
    // The station has reached the voltage: the car closes its contactors and asks to start.
    _voltage_reached = true;
    disarm(Limit::pre_charge);
    step(Phase::pre_charge, [this] {
      _start_requested = true;
      arm(Limit::power_delivery);
      send(START_REQUESTED, payload_of(START_REQUESTED));
    });
  }
  if (update.status == STATUS_SHUTDOWN) {
    request_stop("status_shutdown");
  } else if (update.status == STATUS_EMERGENCY_SHUTDOWN) {
    request_stop("status_emergency_shutdown");
  } else if (_phase == Phase::current_demand) {
    if (_s.stop_after_s) {
      if (now - _charge_started >= std::chrono::duration<double>(*_s.stop_after_s)) {
        request_stop("duration");
      }
    } else if (_soc >= _s.target_soc) {
      request_stop("target_soc");
    }
  }
}

// The car tells the station what went wrong in its DC parameters, then stops charging.
void CarModel::overshoot(const DeliveryCheck::Overshoot& found) {
  _log->broke({{"limit", "overshoot"},
               {"bound", found.bound},
               {"present", found.present},
               {"allowed", found.allowed}});
  _error_code = found.bound.find("voltage") != std::string::npos ? VOLTAGE_OUT_OF_RANGE
                                                                 : CURRENT_DIFFERENTIAL;
  send(DC_PARAMETERS, payload_of(DC_PARAMETERS));
  request_stop("overshoot");
}

void CarModel::request_stop(const std::string& why) {
  _stop_reason = why;
  enter(Phase::stop_charging);
  if (_active) {
    arm(Limit::power_delivery);
    send(STOP_REQUESTED, payload_of(STOP_REQUESTED));
  }
}

void CarModel::finish(const std::string& how) {
  if (_log->ended()) {
    return;
  }
  _active = false;
  _watchdog.disarm();
  _deadlines.clear();
  _sequence_id = 0;
  ++_generation;  // the session's timers end here
  _log->above_demand(_check ? _check->above_current() : 0, _check ? _check->above_voltage() : 0);
  _log->end(how);
  _summaries.push_back(_log->json_line());
  _module.trace("car", _summaries.back());
  if (_plugged && how != "fault unplug" && how != "fault silent") {
    later(_s.unplug_s, [this] { unplug(); });
  }
}

// --- what the car asks for ---

double CarModel::target_voltage() const {
  return _s.ignores_offer ? _s.battery_voltage : std::min(_s.battery_voltage, _offered_voltage);
}

double CarModel::demand() const {
  const double volts = target_voltage();
  if (volts <= 0) {
    return 0;
  }
  double amperes = std::min({_s.current_demand, _s.max_current, _s.max_power / volts});
  if (!_s.ignores_offer) {
    amperes = std::min({amperes, _offered_current, _offered_power / volts});
  }
  return std::max(0.0, amperes);
}

// --- the notifications' contents ---

std::vector<std::uint8_t> CarModel::payload_of(std::uint8_t sub_id) const {
  const auto soc = static_cast<std::uint8_t>(std::floor(_soc));
  switch (sub_id) {
    case SESSION_STARTED:
      return encode(
          SessionStarted{static_cast<std::uint8_t>(_s.iso ? 1 : 0), _session_id, _s.evcc_id});
    case PAYMENT_SELECTED:
      return encode(PaymentSelected{0});
    case MODE_SELECTED: {
      std::uint8_t mode = _s.energy_transfer_mode;
      for (const Fault& fault : _s.faults) {
        if (fault.kind == FaultKind::unoffered_mode && fault.applies_to(_number)) {
          mode = fault.mode;
        }
      }
      EnergyTransferModeSelected record{
          .max_voltage = PhysicalValue::of(_s.max_voltage),
          .max_current = PhysicalValue::of(_s.max_current),
          .max_power = PhysicalValue::of(_s.max_power),
          .mode = mode,
          .energy_capacity = PhysicalValue::of(_s.capacity_wh),
          .ready = true,
          .error_code = 0,
          .soc = soc,
      };
      if (_s.iso) {  // what DIN's request lacks
        record.departure_time = 0;
        record.min_current = PhysicalValue{};
      }
      record.energy_request =
          PhysicalValue::of(std::max(0.0, (_s.target_soc - _soc) / 100 * _s.capacity_wh));
      record.full_soc = FULL_SOC;
      record.bulk_soc = BULK_SOC;
      return encode(record);
    }
    case SCHEDULES_REQUESTED:
      return encode(
          SchedulesRequested{timeout_field(_limits.seconds(Limit::charge_parameter)), 24});
    case DC_PARAMETERS: {
      const bool charging = _phase == Phase::current_demand;
      double target_current = charging ? demand() : PRE_CHARGE_CURRENT;
      if (_negative_target) {
        target_current = -1;
      }
      return encode(DcChargeParameters{
          .max_voltage = PhysicalValue::of(_s.max_voltage),
          .max_current = PhysicalValue::of(_s.max_current),
          .max_power = PhysicalValue::of(_s.max_power),
          .ready = _error_code == 0,
          .error_code = _error_code,
          .soc = soc,
          .target_voltage = PhysicalValue::of(target_voltage()),
          .target_current = PhysicalValue::of(target_current),
          .full_soc = _s.iso ? std::optional<std::uint8_t>(FULL_SOC) : std::nullopt,
          .bulk_soc = _s.iso ? std::optional<std::uint8_t>(BULK_SOC) : std::nullopt,
          .charging_complete = static_cast<std::uint8_t>(_soc >= _s.target_soc ? 1 : 0),
      });
    }
    case CABLE_CHECK_REQUESTED:
      return encode(CableCheckRequested{timeout_field(_limits.seconds(Limit::cable_check))});
    case START_REQUESTED:
      return encode(StartChargingRequested{
          timeout_field(_limits.seconds(Limit::power_delivery)), _schedule_tuple_id, {}});
    case STOP_REQUESTED:
      return encode(
          StopChargingRequested{timeout_field(_limits.seconds(Limit::power_delivery)), false});
    default:
      return {};
  }
}

}  // namespace dcf::sim::car
