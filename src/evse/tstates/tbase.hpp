#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge_deliveries.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/evse/power_output.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::evse::tstates {

// What the charging process hands to every state it builds: its communication-module driver,
// its power-stage link and the gate of its set-points, its session record and its connector id.
// All outlive the state.
struct StateArgs {
  comm_module::CommModule& whitebeet;
  morlan::stm32::PowerStage& spi_stm32;
  PowerOutput& output;
  Charge& charge;
  int conn_id;
  // When given, called between the slices of the state's pauses (on the main thread): the
  // charging process acts there on the stop signals that came meanwhile.
  const std::function<void()>* pause_check = nullptr;
  // When given, what the stores do not take of a closed charge is kept there (close_charge).
  ChargeDeliveries* deliveries = nullptr;
  // When given, a charge whose output may still draw (the power stage has not taken its zero) is
  // not closed by the state but marked here, for the charging process to close once the stage
  // has taken the zero: the charge ends where its energy does.
  bool* close_owed = nullptr;
};

// The module id under which the car's V2G notifications are counted.
inline constexpr int V2G_MOD_ID = 0x27;

// The pilot state's number ("2" for C), or "None" while none was measured.
inline std::string cp_state_number(std::optional<utils::ControlPilotState> state) {
  return state ? std::to_string(static_cast<int>(*state)) : std::string("None");
}

// The base of every state of the charging session. The charging process builds a new state object
// on every entry, calls step() once per pass and switches when next_state() names another state.
// A state ends the session normally by throwing EndOfCharge; anything else it throws ends it
// with a hard reset. Everything runs on the charging process's main thread.
class TBase {
 public:
  virtual ~TBase() = default;
  TBase(const TBase&) = delete;
  TBase& operator=(const TBase&) = delete;

  // The state's own name ("TIdle", "T0", ...).
  const std::string& name() const { return _name; }
  // The state to be in: the state's own name until its step names a successor.
  const std::string& next_state() const { return _next_state; }

  // One step: the two lines every pass writes, then the state's own step.
  void step();

 protected:
  TBase(const StateArgs& args, std::string_view name);

  // The state's own step.
  virtual void _do() = 0;

  // After a successful match: EVSE mode, the station's configuration, its DC limits, then
  // listening for the car. Stops at the first refusal.
  void _handle_slac_success();
  void _send_start_charge_telemetry();
  void _send_end_charge_telemetry();
  // Closes the session's charge, once whatever ends it (close_charge); while the power stage
  // owes its zero, marks the close as owed instead (StateArgs::close_owed).
  void _stop_charge();
  void _start_charge();

  // The message counter's count of a V2G notification of the session.
  std::uint64_t v2g_count(int sub_id) const { return _msg_counter.get_count(V2G_MOD_ID, sub_id); }
  // A pause of the main thread on the program's clock, cut short once the driver is stopping;
  // the pause check runs before every slice.
  void pause(double seconds);

  const std::string _name;
  log::Logger& _logger;
  config::ConfigHandler& _ch;
  const int _conn_id;
  comm_module::CommModule& _wb;
  morlan::stm32::PowerStage& _spi_stm32;
  PowerOutput& _output;
  Charge& _charge;
  std::string _next_state;
  const std::function<void()>* const _pause_check;
  ChargeDeliveries* const _deliveries;
  bool* const _close_owed;
  authorization::Authorization& _authorization;
  framing::MessageCounter& _msg_counter;
};

}  // namespace dcf::evse::tstates
