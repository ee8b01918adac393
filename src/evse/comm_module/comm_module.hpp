#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/evse/comm_module/v2g_parameters.hpp"

namespace dcf::evse::whitebeet {
class WhitebeetFlags;
class Number;
enum class SLACState : std::uint8_t;
struct Schedules;
namespace notifications {
struct SessionStarted;
struct PaymentSelected;
struct AuthorizationStatusRequested;
struct EnergyTransferModeSelected;
struct SchedulesRequested;
struct DCChargeParametersChanged;
struct CableCheckRequested;
struct StartChargingRequested;
struct StopChargingRequested;
struct SessionStopped;
struct SessionError;
}  // namespace notifications
}  // namespace dcf::evse::whitebeet

namespace dcf::evse::comm_module {

// How a wait for a frame from the module ends: the time-out of each attempt in seconds, and
// whether a time-out raises.
struct ExchangeOptions {
  double timeout = 5.0;
  bool noisy_timeout = true;
};

// One notification taken from the module: its sub id and payload.
struct Notification {
  std::uint8_t sub_id;
  std::vector<std::uint8_t> payload;
};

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
  // Breaks off the exchanges under way and refuses later ones (evse::StopEvent), so that the
  // threads waiting on the module end at once; stop() still follows. Nothing to do for a driver
  // that never waits.
  virtual void interrupt() {}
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

  // --- V2G session notifications and answers ---

  // The next notification of `mod_id` with one of the sub ids, or nothing when a quiet wait
  // ends without one.
  virtual std::optional<Notification> v2gEvseReceiveRequestSilent(
      int mod_id, std::span<const int> sub_id_list, const ExchangeOptions& options) = 0;
  using Payload = std::span<const std::uint8_t>;
  virtual whitebeet::notifications::SessionStarted v2gEvseParseSessionStarted(Payload data) = 0;
  virtual whitebeet::notifications::PaymentSelected v2gEvseParsePaymentSelected(Payload data) = 0;
  virtual whitebeet::notifications::AuthorizationStatusRequested
  v2gEvseParseAuthorizationStatusRequested(Payload data) = 0;
  virtual whitebeet::notifications::EnergyTransferModeSelected
  v2gEvseParseEnergyTransferModeSelected(Payload data) = 0;
  virtual whitebeet::notifications::SchedulesRequested v2gEvseParseSchedulesRequested(
      Payload data) = 0;
  virtual whitebeet::notifications::DCChargeParametersChanged v2gEvseParseDCChargeParametersChanged(
      Payload data) = 0;
  virtual whitebeet::notifications::CableCheckRequested v2gEvseParseCableCheckRequested(
      Payload data) = 0;
  virtual void v2gEvseParsePreChargeStarted(Payload data) = 0;
  virtual whitebeet::notifications::StartChargingRequested v2gEvseParseStartChargingRequested(
      Payload data) = 0;
  virtual whitebeet::notifications::StopChargingRequested v2gEvseParseStopChargingRequested(
      Payload data) = 0;
  virtual whitebeet::notifications::SessionStopped v2gEvseParseSessionStopped(Payload data) = 0;
  virtual whitebeet::notifications::SessionError v2gEvseParseSessionError(Payload data) = 0;
  virtual void v2gEvseStartCharging() = 0;
  virtual void v2gEvseStopCharging() = 0;
  virtual void v2g_evse_set_schedules(const whitebeet::Schedules& schedules) = 0;

  // The connector's session flags, shared by the charging process's threads.
  whitebeet::WhitebeetFlags& flags;
};

}  // namespace dcf::evse::comm_module
