#pragma once

#include <cstdint>

#include "src/evse/comm_module/v2g_parameters.hpp"

namespace dcf::evse::whitebeet {
class WhitebeetFlags;
class Number;
enum class SLACState : std::uint8_t;
}  // namespace dcf::evse::whitebeet

namespace dcf::evse::comm_module {

// What a connector's charging process uses of its communication-module driver. The driver
// implements it; tests put a recording fake in its place. A command the module refuses raises
// comm_module::Warning; a command made while the driver is stopping raises evse::StopEvent.
class CommModule {
 public:
  explicit CommModule(whitebeet::WhitebeetFlags& session_flags) : flags(session_flags) {}
  virtual ~CommModule() = default;
  CommModule(const CommModule&) = delete;
  CommModule& operator=(const CommModule&) = delete;

  // --- link and lifecycle ---

  // Opens the framing link to the module and starts its transport.
  virtual void initialize_framing() = 0;
  // Pilot and SLAC started, then flags.initialized.
  virtual void initialize() = 0;
  virtual void software_reset() = 0;
  virtual void hardware_reset() = 0;
  // Sets the stop event for good; every later exchange raises evse::StopEvent.
  virtual void stop() = 0;
  virtual bool stopped() const = 0;
  // While a charge runs, tells the car that the charger is shutting down.
  virtual void stop_ongoing_charge() = 0;

  // --- control pilot and SLAC ---

  virtual void controlPilotSetDutyCycle(whitebeet::Number duty_cycle_in) = 0;
  // The pilot voltage in volts; every failed exchange raises.
  virtual double controlPilotGetADValue() = 0;
  virtual whitebeet::SLACState slac_get_state() = 0;
  virtual void slacStartMatching() = 0;

  // --- V2G ---

  virtual void v2gSetMode(int mode) = 0;
  virtual void v2gEvseSetConfiguration(const EvseConfiguration& config) = 0;
  virtual void v2gEvseSetDcChargingParameters(const DcChargingParameters& parameters) = 0;
  virtual void v2gEvseStartListen() = 0;
  virtual void v2gEvseSetAuthorizationStatus(bool status) = 0;
  virtual void v2gEvseSetCableCheckFinished(bool code) = 0;
  // One running update of the DC values and limits while the car charges.
  virtual void v2gEvseUpdateDcChargingParameters(const DcChargingUpdate& parameters) = 0;

  // The connector's session flags, shared by the charging process's threads.
  whitebeet::WhitebeetFlags& flags;
};

}  // namespace dcf::evse::comm_module
