#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ocpp/v16/enums.hpp"

namespace dcf::ocpp16 {

using ocpp::v16::Location;
using ocpp::v16::Measurand;

// One number of a reading; integers and reals stay apart.
using Number = std::variant<std::int64_t, double>;
// The values of phases L1, L2 and L3, in that order.
using PhaseValues = std::vector<Number>;
// One reading: a number, or a list of phase values.
using Reading = std::variant<std::int64_t, double, PhaseValues>;
// A connector's readings of one measurand by location; the order of the entries is the order in
// which they are reported, and an empty map reports nothing.
using ReadingMap = std::vector<std::pair<Location, Reading>>;
// The same for quantities that are whole numbers.
using IntegerMap = std::vector<std::pair<Location, std::int64_t>>;

// The charge point's source of measurements. A product implements it once; its members are
// called from the OCPP event loop and from the meter-value threads at once, so a binding must be
// safe for concurrent calls and return promptly. Connector ids are OCPP connector ids, 1 to the
// connector count, never 0. A getter of a measurand the binding does not serve throws
// dcf::NotImplementedError; the getters of supported_measurands() answer for every connector.
class MeasurerAdapter {
 public:
  MeasurerAdapter() = default;
  virtual ~MeasurerAdapter() = default;
  MeasurerAdapter(const MeasurerAdapter&) = delete;
  MeasurerAdapter& operator=(const MeasurerAdapter&) = delete;

  // Exactly the measurands whose getters return readings; new values of the measurand keys are
  // checked against it.
  virtual std::vector<Measurand> supported_measurands() const = 0;
  // The connector's energy register in Wh: all energy through the connector, not one charge's,
  // delivered up to now.
  virtual std::int64_t get_meter_value(std::int64_t connector_id) = 0;
  // The register (Wh) when the connector's charge began, before any of its energy: the start of
  // its transaction, however late that is reported; the register now when no charge has begun.
  virtual std::int64_t get_meter_start(std::int64_t connector_id) = 0;
  // Whether the energy of the connector's charge has stopped growing: the charge has ended and
  // its energy is counted in full, or no charge runs. A stop's meter reading waits for it.
  virtual bool energy_settled(std::int64_t connector_id) = 0;
  // When the connector's last charge ended (its energy with it), in seconds since the epoch, or
  // for a charge a power cut ended, its last moment that the station kept; none when the binding
  // does not tell. A stop of that charge's transaction is stamped there, however late it is sent.
  virtual std::optional<double> charge_end(std::int64_t /*connector_id*/) { return std::nullopt; }

  // Current to the car, A.
  virtual ReadingMap get_current_import(std::int64_t connector_id) = 0;
  // Maximum current offered to the car, A.
  virtual IntegerMap get_current_offered(std::int64_t connector_id) = 0;
  // Active energy register, Wh.
  virtual ReadingMap get_energy_active_import(std::int64_t connector_id) = 0;
  // Reactive energy register, varh.
  virtual ReadingMap get_energy_reactive_import(std::int64_t connector_id) = 0;
  // Active energy during the associated interval, Wh.
  virtual ReadingMap get_energy_active_import_interval(std::int64_t connector_id) = 0;
  // Reactive energy during the associated interval, varh.
  virtual ReadingMap get_energy_reactive_import_interval(std::int64_t connector_id) = 0;
  // Power-line frequency, Hz.
  virtual IntegerMap get_frequency(std::int64_t connector_id) = 0;
  // Active power taken by the car, W.
  virtual ReadingMap get_power_active_import(std::int64_t connector_id) = 0;
  // Power factor of the total energy flow.
  virtual ReadingMap get_power_factor(std::int64_t connector_id) = 0;
  // Maximum power offered to the car, W.
  virtual IntegerMap get_power_offered(std::int64_t connector_id) = 0;
  // Reactive power taken by the car, var.
  virtual ReadingMap get_power_reactive_import(std::int64_t connector_id) = 0;
  // RMS supply voltage, V.
  virtual ReadingMap get_voltage(std::int64_t connector_id) = 0;
  // The car's state of charge, percent.
  virtual IntegerMap get_soc(std::int64_t connector_id) = 0;
};

}  // namespace dcf::ocpp16
