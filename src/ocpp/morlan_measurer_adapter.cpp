/*
 * Supplies an OCPP client with meter readings, the offered power and the car's state of charge.
 * The constructor builds one software meter per connector, and the electrical getters reach it
 * through meter(), which refuses unknown ids. What concerns the charge itself comes from the
 * charge record, read anew through charge_data(). energy_settled and charge_end tell the caller
 * whether and when a charge closed, the latter also consulting the connector's journal.
 */
#include "src/ocpp/morlan_measurer_adapter.hpp"

#include <algorithm>
#include <string>

#include "log/log_handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge_journal.hpp"
#include "src/evse/meter/get_meter.hpp"
#include "src/utils/nconns.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::ocpp {
namespace {

using dcf::ocpp16::IntegerMap;
using dcf::ocpp16::Location;
using dcf::ocpp16::Measurand;
using dcf::ocpp16::ReadingMap;
using toolbox::Json;

// Does no range check: 1 becomes 0, and 0 becomes -1.
int conn_id_of(std::int64_t connector_id) {
  return static_cast<int>(connector_id - 1);
}

// A stored number as a whole number (a real is cut toward zero).
std::int64_t whole(const Json& value) {
  // Integers are taken directly, because a double holds whole numbers exactly only up to 2^53.
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  // 7.9 becomes 7 and -7.9 becomes -7. Null and text, even text made of digits, end in the
  // TypeError below.
  if (value.is_number()) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  throw dcf::TypeError("a number was expected, not " + value.dump());
}

// A field of a charge record that holds something.
bool has_field(const Json& data, const char* field) {
  const auto found = data.find(field);
  return found != data.end() && !found->is_null() && !(found->is_string() && found->empty());
}

}  // namespace

MorlanMeasurerAdapter::MorlanMeasurerAdapter()
    : _logger(log::LogHandler::instance().get_logger("MorlanMeasurerAdapter")),
      _ch(dcf::config::ConfigHandler::instance()) {
  const int n = utils::get_n_conns();
  for (int conn_id = 0; conn_id < n; ++conn_id) {
    // The meter of conn_id 0 is stored under key 1, so the lookups take the OCPP id as it comes.
    _meters.emplace(conn_id + 1, evse::get_meter(conn_id));
  }
}

std::vector<Measurand> MorlanMeasurerAdapter::supported_measurands() const {
  // Has to agree with the getters below: the six listed here have a source, while the measurands
  // left out belong to getters that throw.
  return {Measurand::current_import,
          Measurand::energy_active_import_register,
          Measurand::power_active_import,
          Measurand::power_offered,
          Measurand::voltage,
          Measurand::soc};
}

evse::SoftwareMeter& MorlanMeasurerAdapter::meter(std::int64_t connector_id) const {
  // find is used because the method is const and because operator[] on the map would add an empty
  // pointer for an unknown id.
  const auto found = _meters.find(connector_id);
  if (found == _meters.end()) {
    throw dcf::KeyError(std::to_string(connector_id));
  }
  return *found->second;
}

std::int64_t MorlanMeasurerAdapter::get_meter_value(std::int64_t connector_id) {
  return static_cast<std::int64_t>(meter(connector_id).energy());
}

Json MorlanMeasurerAdapter::charge_data(std::int64_t connector_id) {
  return evse::Charge::get_charge_data(_logger, conn_id_of(connector_id));
}

std::int64_t MorlanMeasurerAdapter::get_meter_start(std::int64_t connector_id) {
  // Fetched before the record, so an unknown id throws KeyError without a record being read.
  evse::SoftwareMeter& connector_meter = meter(connector_id);
  // Two conditions lead to the recorded value: the record has a start, and the meter knows its
  // energy at that start. If either is missing, the reading of this moment stands in. With 5000.7
  // Wh at the start and 6200.3 Wh now, a started charge gives 5000 and a connector without one
  // gives 6200.
  if (has_field(charge_data(connector_id), "start")) {
    if (const std::optional<double> at_start = connector_meter.charge_start_energy()) {
      return static_cast<std::int64_t>(*at_start);
    }
  }
  return static_cast<std::int64_t>(connector_meter.energy());
}

bool MorlanMeasurerAdapter::energy_settled(std::int64_t connector_id) {
  // Both fields are tested on one copy, so a start and an end cannot come from two different
  // reads. Only a record with a start and no end is unsettled.
  const Json data = charge_data(connector_id);
  return !has_field(data, "start") || has_field(data, "end");
}

std::optional<double> MorlanMeasurerAdapter::charge_end(std::int64_t connector_id) {
  // The latest of the last charge's end, the last sample kept of a running charge (after a
  // power cut, the end of the charge it cut) and an end that the connector's closed charges
  // still owe the meter (both stores refused it at the close). The journal is read first: its
  // delivery marks the end at the meter before the entry leaves the file.
  std::optional<double> latest;
  // Keeps the greater time and passes over sources that have none. An owed end of 100, a recorded
  // end of 90 and a last sample at 120 give 120.
  const auto take = [&](std::optional<double> end) {
    if (end && (!latest || *end > *latest)) {
      latest = end;
    }
  };
  for (const evse::ChargeJournal::Entry& owed :
       evse::ChargeJournal::of_connector(conn_id_of(connector_id)).read().entries) {
    take(owed.charge_end);
  }
  evse::SoftwareMeter& connector_meter = meter(connector_id);
  take(connector_meter.charge_end());
  take(connector_meter.kept_at());
  // Empty when neither the journal nor the meter has a time for this connector.
  return latest;
}

ReadingMap MorlanMeasurerAdapter::get_current_import(std::int64_t connector_id) {
  return {{Location::outlet, meter(connector_id).amperage()}};
}

IntegerMap MorlanMeasurerAdapter::get_current_offered(std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

ReadingMap MorlanMeasurerAdapter::get_energy_active_import(std::int64_t connector_id) {
  return {{Location::outlet, meter(connector_id).energy()}};
}

ReadingMap MorlanMeasurerAdapter::get_energy_reactive_import(std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

ReadingMap MorlanMeasurerAdapter::get_energy_active_import_interval(std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

ReadingMap MorlanMeasurerAdapter::get_energy_reactive_import_interval(
    std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

IntegerMap MorlanMeasurerAdapter::get_frequency(std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

ReadingMap MorlanMeasurerAdapter::get_power_active_import(std::int64_t connector_id) {
  return {{Location::outlet, meter(connector_id).power()}};
}

ReadingMap MorlanMeasurerAdapter::get_power_factor(std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

IntegerMap MorlanMeasurerAdapter::get_power_offered(std::int64_t connector_id) {
  // Reported at the body and not at the outlet, since it is a setting and not a measurement. A
  // stored value that is not a number throws TypeError from whole().
  return {{Location::body, whole(_ch.get_config("BASIC", "power", conn_id_of(connector_id)))}};
}

ReadingMap MorlanMeasurerAdapter::get_power_reactive_import(std::int64_t /*connector_id*/) {
  throw dcf::NotImplementedError("");
}

ReadingMap MorlanMeasurerAdapter::get_voltage(std::int64_t connector_id) {
  return {{Location::outlet, meter(connector_id).voltage()}};
}

IntegerMap MorlanMeasurerAdapter::get_soc(std::int64_t connector_id) {
  const Json data = charge_data(connector_id);
  const auto soc = data.find("current_soc");
  // A missing field and a null one are treated alike. The empty map lets the caller tell an
  // unknown state of charge from a real 0 %.
  if (soc == data.end() || soc->is_null()) {
    return {};
  }
  return {{Location::ev, whole(*soc)}};
}

}  // namespace dcf::morlan::ocpp
