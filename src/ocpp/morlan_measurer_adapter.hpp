#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "toolbox/json.hpp"

namespace dcf::morlan::ocpp {

// This charger's source of OCPP measurements. Every value is read at the call from where the
// charging side keeps it: the connector's software meter (current, voltage, power, energy), the
// user's BASIC `power` (offered power) and the connector's live charge record (state of charge).
// Reactive quantities, frequency, power factor, offered current and interval energy have no
// source here: their getters throw dcf::NotImplementedError without a message and read nothing.
//
// Ids are OCPP connector ids (1 to n); the charger's conn_id is one less. The members are fixed
// at construction, so the meter-value threads and the OCPP loop call it at once without a lock.
// An id without a meter (0, or above n) makes the meter getters throw dcf::KeyError; Redis and
// store errors reach the caller unchanged.
class MorlanMeasurerAdapter : public dcf::ocpp16::MeasurerAdapter {
 public:
  // Reads the connector count once (errors of the static file reach the caller) and keeps one
  // meter per connector.
  MorlanMeasurerAdapter();

  // Current.Import, Energy.Active.Import.Register, Power.Active.Import, Power.Offered, Voltage,
  // SoC: a new list at every call.
  std::vector<dcf::ocpp16::Measurand> supported_measurands() const override;
  // The energy delivered up to the meter's last sample in whole Wh, the fraction dropped.
  std::int64_t get_meter_value(std::int64_t connector_id) override;
  // The meter's reading recorded at the start of the connector's current charge record, or the
  // reading now without a started charge; whole Wh.
  std::int64_t get_meter_start(std::int64_t connector_id) override;
  // The connector's current charge record carries an end, or no start (no charge ran).
  bool energy_settled(std::int64_t connector_id) override;
  // The end its meter recorded of the connector's last charge, or the last sample its meter kept
  // of a charge still running (the end of one a power cut ended), whichever is later.
  std::optional<double> charge_end(std::int64_t connector_id) override;

  dcf::ocpp16::ReadingMap get_current_import(std::int64_t connector_id) override;
  dcf::ocpp16::IntegerMap get_current_offered(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_energy_active_import(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_energy_reactive_import(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_energy_active_import_interval(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_energy_reactive_import_interval(std::int64_t connector_id) override;
  dcf::ocpp16::IntegerMap get_frequency(std::int64_t connector_id) override;
  // Voltage times current, from two reads.
  dcf::ocpp16::ReadingMap get_power_active_import(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_power_factor(std::int64_t connector_id) override;
  // BASIC `power` of the connector under "Body", as stored (the store's default without one).
  dcf::ocpp16::IntegerMap get_power_offered(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_power_reactive_import(std::int64_t connector_id) override;
  dcf::ocpp16::ReadingMap get_voltage(std::int64_t connector_id) override;
  // The car's last state of charge under "EV"; an empty map (nothing to report) between charges
  // or before the car told it.
  dcf::ocpp16::IntegerMap get_soc(std::int64_t connector_id) override;

 private:
  evse::SoftwareMeter& meter(std::int64_t connector_id) const;
  // The connector's current charge record, read now.
  toolbox::Json charge_data(std::int64_t connector_id);

  log::Logger& _logger;
  // Key: OCPP connector id; the meter of conn_id key - 1.
  std::map<std::int64_t, std::unique_ptr<evse::SoftwareMeter>> _meters;
  dcf::config::ConfigHandler& _ch;
};

}  // namespace dcf::morlan::ocpp
