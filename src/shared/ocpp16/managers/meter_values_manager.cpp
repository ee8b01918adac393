#include "ocpp16/managers/meter_values_manager.hpp"

#include <algorithm>
#include <string>

#include "ocpp16/text_enums.hpp"

namespace dcf::ocpp16 {

namespace {

std::size_t index_of(Measurand measurand) {
  return static_cast<std::size_t>(measurand);
}

MeasurandGetter bind(MeasurerAdapter& ma, ReadingMap (MeasurerAdapter::*getter)(std::int64_t)) {
  return [&ma, getter](std::int64_t connector_id) { return (ma.*getter)(connector_id); };
}

// An integer getter seen as a reading getter: each whole number is a reading of its own.
MeasurandGetter bind(MeasurerAdapter& ma, IntegerMap (MeasurerAdapter::*getter)(std::int64_t)) {
  return [&ma, getter](std::int64_t connector_id) {
    ReadingMap readings;
    for (const auto& [location, value] : (ma.*getter)(connector_id)) {
      readings.emplace_back(location, Reading(value));
    }
    return readings;
  };
}

}  // namespace

std::string measurands_text(const std::vector<Measurand>& measurands) {
  std::string out = "[";
  for (const Measurand m : measurands) {
    out += out.size() == 1 ? "" : ", ";
    out += to_string(m);
  }
  return out + "]";
}

std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands) {
  return parse_measurands(measurands, log::get_logger("MeterValuesManager"));
}

std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands,
                                        log::Logger& log) {
  log.info("parse_measurands| measurands: " +
           (measurands ? std::string(*measurands) : std::string("None")));
  if (!measurands || measurands->empty()) {
    log.info("parse_measurands| no measurands, returning default");
    return {Measurand::energy_active_import_register};
  }
  std::vector<Measurand> kept;
  std::string_view rest = *measurands;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::optional<Measurand> measurand = safe_measurand_cast(item);
    if (log.is_enabled_for(log::DEBUG)) {
      log.debug("parse_measurands| measurand: " +
                std::string(measurand ? wire_text(*measurand) : "None"));
    }
    if (measurand) {
      kept.push_back(*measurand);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  log.info("parse_measurands| parsed_measurands: " + measurands_text(kept));
  std::vector<Measurand> unique;
  for (const Measurand m : kept) {
    if (std::find(unique.begin(), unique.end(), m) == unique.end()) {
      unique.push_back(m);
    }
  }
  return unique;
}

std::optional<Measurand> safe_measurand_cast(std::string_view measurand_raw) {
  std::string candidate;
  std::string_view rest = measurand_raw;
  for (;;) {
    const std::size_t point = rest.find('.');
    const std::string_view word = rest.substr(0, point);
    if (candidate.empty()) {
      candidate = word;
    } else {
      candidate += '.';
      candidate += word;
    }
    if (const auto measurand = find_by_text<Measurand>(candidate)) {
      return measurand;
    }
    if (point == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(point + 1);
  }
}

MeasurandGetters populate_measurands(MeasurerAdapter& ma) {
  MeasurandGetters getters;
  using M = Measurand;
  using A = MeasurerAdapter;
  getters[index_of(M::current_import)] = bind(ma, &A::get_current_import);
  getters[index_of(M::current_offered)] = bind(ma, &A::get_current_offered);
  getters[index_of(M::energy_active_import_register)] = bind(ma, &A::get_energy_active_import);
  getters[index_of(M::energy_reactive_import_register)] = bind(ma, &A::get_energy_reactive_import);
  getters[index_of(M::energy_active_import_interval)] =
      bind(ma, &A::get_energy_active_import_interval);
  getters[index_of(M::energy_reactive_import_interval)] =
      bind(ma, &A::get_energy_reactive_import_interval);
  getters[index_of(M::frequency)] = bind(ma, &A::get_frequency);
  getters[index_of(M::power_active_import)] = bind(ma, &A::get_power_active_import);
  getters[index_of(M::power_factor)] = bind(ma, &A::get_power_factor);
  getters[index_of(M::power_offered)] = bind(ma, &A::get_power_offered);
  getters[index_of(M::power_reactive_import)] = bind(ma, &A::get_power_reactive_import);
  getters[index_of(M::soc)] = bind(ma, &A::get_soc);
  getters[index_of(M::voltage)] = bind(ma, &A::get_voltage);
  return getters;
}

const MeasurandGetter* find_getter(const MeasurandGetters& getters, Measurand measurand) {
  const MeasurandGetter& getter = getters.at(index_of(measurand));
  return getter ? &getter : nullptr;
}

}  // namespace dcf::ocpp16
