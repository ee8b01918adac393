#include "src/evse/tstates/tbase.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/charge_close.hpp"
#include "src/evse/config/evse_config.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::tstates {

namespace {

comm_module::Quantity quantity(const Number& number) {
  if (number.is_whole()) {
    return number.whole();
  }
  return number.value();
}

// "{(39, 130): 1, (39, 132): 2}"
std::string counts_text(const std::vector<framing::MessageCounter::Entry>& entries) {
  std::string out = "{";
  for (const auto& e : entries) {
    if (out.size() > 1) {
      out += ", ";
    }
    out += '(' + std::to_string(e.mod_id) + ", " + std::to_string(e.sub_id) +
           "): " + std::to_string(e.count);
  }
  out += '}';
  return out;
}

}  // namespace

TBase::TBase(const StateArgs& args, std::string_view name)
    : _name(name),
      _logger(log::get_logger(_name)),
      _ch(config::ConfigHandler::instance()),
      _conn_id(args.conn_id),
      _wb(args.whitebeet),
      _spi_stm32(args.spi_stm32),
      _output(args.output),
      _charge(args.charge),
      _next_state(name),
      _pause_check(args.pause_check),
      _deliveries(args.deliveries),
      _close_owed(args.close_owed),
      _authorization(authorization::Authorization::instance()),
      _msg_counter(framing::MessageCounter::instance()) {}

void TBase::step() {
  if (_logger.is_enabled_for(log::INFO)) {
    _logger.info("Running " + _name);
    _logger.info("MSGCounter for state " + _name + ": " + counts_text(_msg_counter.entries()));
  }
  _do();
}

void TBase::_handle_slac_success() {
  _wb.v2gSetMode(1);
  _wb.v2gEvseSetConfiguration(EVSE_CONFIG);
  const comm_module::DcChargingParameters parameters{
      .isolation_level = static_cast<std::uint8_t>(_wb.flags.isolation_level()),
      .min_voltage = quantity(_charge.getEvseMinVoltage()),
      .min_current = quantity(_charge.getEvseMinCurrent()),
      .max_voltage = quantity(_charge.getEvseMaxVoltage()),
      .max_current = quantity(_charge.getEvseMaxCurrent()),
      .max_power = quantity(_charge.evse_max_power()),
      .peak_current_ripple = _charge.getEvseDeltaCurrent(),
      .status = static_cast<std::uint8_t>(_wb.flags.status()),
  };
  _wb.v2gEvseSetDcChargingParameters(parameters);
  _wb.v2gEvseStartListen();
}

void TBase::_send_start_charge_telemetry() {
  send_start_charge_telemetry(_charge, _conn_id);
}

void TBase::_send_end_charge_telemetry() {
  send_end_charge_telemetry(_charge, _conn_id, _logger);
}

void TBase::_stop_charge() {
  _logger.debug("_stop_charge");
  if (_close_owed != nullptr && _charge.charge_start() && _spi_stm32.zero_owed()) {
    _logger.warning("The power stage has not taken its zero: the charge closes once it has");
    *_close_owed = true;
    return;
  }
  close_charge(_charge, _conn_id, _logger, &_spi_stm32, _deliveries);
}

void TBase::_start_charge() {
  _logger.debug("_start_charge");
  const auto duration = _authorization.get_charge_duration(_conn_id);
  // The card kept with the record from the start on, for an end after a power cut.
  std::optional<Charge::Card> card;
  try {
    if (const std::optional<rfid::RfidTag> tag = _authorization.get_rfid_tag(_conn_id)) {
      card = Charge::Card{tag->tag_id, tag->tag_name};
    }
  } catch (...) {
    _logger.error("The charge's card cannot be read: it is kept without. " + current_error_text());
  }
  _charge.card(std::move(card));
  _charge.start(duration);
  _send_start_charge_telemetry();
}

void TBase::pause(double seconds) {
  // In slices, so that a stop of the process is seen within a tenth of a second.
  constexpr double slice = 0.1;
  double left = seconds;
  while (left > 1e-9) {
    if (_pause_check != nullptr && *_pause_check) {
      (*_pause_check)();
    }
    if (_wb.stopped()) {
      break;
    }
    const double now = std::min(slice, left);
    platform::stop_request::sleep(now);
    left -= now;
  }
}

}  // namespace dcf::evse::tstates
