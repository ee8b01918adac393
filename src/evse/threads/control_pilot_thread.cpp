/*
 * Copies pilot readings from the communication module into the shared charge record, whose pilot
 * state and reading age EmergencyStopThread judges.
 */
#include "src/evse/threads/control_pilot_thread.hpp"

#include "src/evse/whitebeet/whitebeet_flags.hpp"

namespace dcf::evse::threads {

ControlPilotThread::ControlPilotThread(comm_module::CommModule& whitebeet, Charge& charge,
                                       toolbox::Event& stop_event)
    : SupervisionThread("ControlPilotThread", stop_event, _interval_ms),
      _wb(whitebeet),
      _charge(charge) {}

ControlPilotThread::~ControlPilotThread() {
  stop_and_join();
}

void ControlPilotThread::_handle_control_pilot() {
  // Nothing is requested before initialisation, so the record keeps what it held.
  if (!_wb.flags.initialized()) {
    return;
  }
  _charge.set_control_pilot(_wb.controlPilotGetADValue());
}

}  // namespace dcf::evse::threads
