#include "src/evse/tstates/tbase.hpp"

#include <algorithm>
#include <utility>

#include "cloudiot/command/charge_commands.hpp"
#include "platform/clock.hpp"
#include "src/evse/config/evse_config.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::evse::tstates {

namespace {

comm_module::Quantity quantity(const Number& number) {
  if (number.is_whole()) {
    return number.whole();
  }
  return number.value();
}

// The record's UTC time as the station's local wall-clock time.
toolbox::DateTime local_time(UtcTime utc) {
  return toolbox::convert_utc_to_tz(
      toolbox::DateTime{std::chrono::local_time<toolbox::Micros>(utc.time_since_epoch()), {}});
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
  const auto start = _charge.charge_start();
  cloudiot::command::StartChargeCommand({
                                            .id_charge = _charge.session_id(),
                                            .date_time = local_time(start.value_or(utc_now())),
                                            .evcc_id = _charge.evcc_id(),
                                        })
      .enqueue(_conn_id);
}

void TBase::_send_end_charge_telemetry() {
  if (!_charge.charge_start()) {
    _logger.warning("Charge has not started. Refusing to send end charge telemetry.");
    return;
  }
  const auto session_id = _charge.session_id();
  if (!session_id || session_id->empty()) {
    _logger.error("Can not send send end charge telemetry without session_id.");
    return;
  }
  const auto tag = _authorization.get_rfid_tag(_conn_id);
  const auto end = _charge.charge_end();
  cloudiot::command::EndChargeCommand(
      {
          .id_charge = session_id,
          .energy = _charge.get_energy(true),
          .energy_by_hour = _charge.get_energy_by_hour_str(true),
          .date_time = local_time(end.value_or(utc_now())),
          .evcc_id = _charge.evcc_id(),
          .rfid_code = tag ? std::optional(tag->tag_id) : std::nullopt,
          .rfid_name = tag ? tag->tag_name : std::nullopt,
      })
      .enqueue(_conn_id);
}

void TBase::_stop_charge() {
  _logger.debug("_stop_charge");
  _charge.stop();
  _send_end_charge_telemetry();
  _charge.save();
}

void TBase::_start_charge() {
  _logger.debug("_start_charge");
  const auto duration = _authorization.get_charge_duration(_conn_id);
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
    platform::clock().sleep(now);
    left -= now;
  }
}

}  // namespace dcf::evse::tstates
