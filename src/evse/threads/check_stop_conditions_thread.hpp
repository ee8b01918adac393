#pragma once

#include <chrono>
#include <functional>

#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/threads/supervision_thread.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::threads {

// Ends a running charge of its connector at the scheduled end, at the maximum state of charge or
// when the authorisation is withdrawn, never during an EV or EVSE emergency. It checks only while
// the session flags last written show a started charge that has not stopped: it follows the flag
// sets of its own connector's flags object from its start on (paused until the first set). A
// condition that persists calls the stop function again at every cycle.
class CheckStopConditionsThread final : public SupervisionThread {
 public:
  static constexpr std::chrono::milliseconds _check_interval{200};
  // How long one loop step waits for the checks to be enabled.
  static constexpr std::chrono::seconds _enable_wait{1};
  using StopFunction = std::function<void()>;

  CheckStopConditionsThread(comm_module::CommModule& whitebeet, StopFunction stop_function,
                            int conn_id, toolbox::Event& stop_event, Charge& charge);
  ~CheckStopConditionsThread() override;

 protected:
  // Follows the flag sets for the life of the loop, between its start and end lines.
  void run() override;
  // Waits up to a second for the checks to be enabled, then runs one cycle.
  void step() override;

 private:
  void _flag_change_callback(const toolbox::Json& msg);
  // One check cycle: the first condition that holds ends it, so it stops at most once.
  void _do();

  comm_module::CommModule& _wb;
  const int _conn_id;
  Charge& _charge;
  const StopFunction _stop_function;
  authorization::Authorization& _authorization;
  toolbox::Event _check_charge;  // set: a charge is running and the checks are enabled
};

}  // namespace dcf::evse::threads
