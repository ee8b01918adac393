#pragma once

#include <chrono>

#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/threads/supervision_thread.hpp"
#include "toolbox/event.hpp"

namespace dcf::evse::threads {

// Reads the connector's control-pilot voltage from the communication module while the module is
// initialised and hands it to the session record, which turns it into the pilot state.
class ControlPilotThread final : public SupervisionThread {
 public:
  static constexpr std::chrono::milliseconds _interval_ms{200};

  ControlPilotThread(comm_module::CommModule& whitebeet, Charge& charge,
                     toolbox::Event& stop_event);
  ~ControlPilotThread() override;

 protected:
  void step() override { _handle_control_pilot(); }

 private:
  // One reading; an error (refused or unanswered request, a voltage outside every configured
  // range) reaches the frame, the record keeping its previous values.
  void _handle_control_pilot();

  comm_module::CommModule& _wb;
  Charge& _charge;
};

}  // namespace dcf::evse::threads
