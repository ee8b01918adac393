#pragma once

#include <cstdint>
#include <span>

#include "config/handler.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/evse/power_output.hpp"
#include "src/evse/whitebeet/v2g_schedules.hpp"
#include "toolbox/event.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::evse::threads {

// The only reader of the car's V2G notifications in a connector's charging process. Each pass
// waits up to 5 s for one notification of the V2G module, hands it to its handler and then
// counts it in the process's MessageCounter: a count that rises tells the state machine that the
// handler's effects (session record, session flags, answers to the module, set-points) are in
// place, and a notification whose handler failed is never counted. A notification taken between
// two sessions is dropped unhandled, and one whose session ended while it was handled counts for
// no other. The passes follow each other
// without a pause; the process's shared stop event, tested between passes, is the only way to
// end the thread. It borrows everything it is given; the charging process owns it all. Its
// set-points go through the connector's PowerOutput: the car's targets lowered to the station's
// present limits, and nothing but zero once the car has asked to stop; from the car's start
// request on, each demand is stamped there for the output's silence bound.
class MessageProcessThread : public toolbox::StopEventThread {
 public:
  using Payload = std::span<const std::uint8_t>;

  MessageProcessThread(int conn_id, comm_module::CommModule& whitebeet, PowerOutput& output,
                       Charge& charge, toolbox::Event& stop_event);
  // Sets the shared stop event and joins a thread still running.
  ~MessageProcessThread() override;

  // The schedule answer to the car: one tuple with one entry of 48 hours at the station's
  // maximum power (INTERNAL max_power_fb, read at every call).
  whitebeet::Schedules schedule();

  // One pass: waits for one notification, handles it and counts it. Whatever the handler raises
  // leaves the pass, uncounted. Timed on the thread's logger.
  void _do();

 protected:
  void run() override;

 private:
  // The handler of the sub id, or the warning of a sub id without one.
  void dispatch(std::uint8_t sub_id, Payload data);

  // Session set-up.
  void _handle_session_started(Payload data);
  void _handle_payment_selected(Payload data);
  void _handle_request_authorization(Payload data);
  void _handle_energy_transfer_mode_selected(Payload data);
  void _handle_request_schedules(Payload data);

  // Charging phase.
  void _handle_dc_charge_parameters_changed(Payload data);
  void _handle_request_cable_check(Payload data);
  void _handle_pre_charge_started(Payload data);
  void _handle_request_start_charging(Payload data);
  void _handle_request_stop_charging(Payload data);
  void _handle_welding_detection_started();
  void _handle_session_stopped(Payload data);
  void _handle_session_error(Payload data);

  // Runs a module command, logging the module's refusal or a lost link; other errors pass.
  template <typename Command>
  void guarded(Command&& command);
  // Whether the session flags show that the charge is being stopped.
  bool charge_ending() const;

  const int _conn_id;
  comm_module::CommModule& _wb;
  PowerOutput& _output;
  Charge& _charge;
  config::ConfigHandler& _ch;
  framing::MessageCounter& _msg_counter;
  authorization::Authorization& _auth;
  log::Logger& _logger;  // the thread's logger, "MessageProcessThread"
};

}  // namespace dcf::evse::threads
