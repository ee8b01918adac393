#include "src/evse/threads/check_stop_conditions_thread.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "redis_utils/listener_thread.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::threads {

CheckStopConditionsThread::CheckStopConditionsThread(comm_module::CommModule& whitebeet,
                                                     StopFunction stop_function, int conn_id,
                                                     toolbox::Event& stop_event, Charge& charge)
    : SupervisionThread("CheckStopConditionsThread", stop_event, _check_interval),
      _wb(whitebeet),
      _conn_id(conn_id),
      _charge(charge),
      _stop_function(std::move(stop_function)),
      _authorization(authorization::Authorization::instance()) {}

CheckStopConditionsThread::~CheckStopConditionsThread() {
  stop_and_join();
}

void CheckStopConditionsThread::run() {
  _log.info("Starting " + class_name() + " thread");
  redis_utils::ListenerThread subscriber = _wb.flags.subscribe_to_changes(
      [this](const toolbox::Json& msg) { _flag_change_callback(msg); });
  subscriber.start();
  SupervisionThread::run();
  subscriber.stop();
  subscriber.join();
  _log.info(class_name() + " finished");
}

void CheckStopConditionsThread::step() {
  // Woken by the charge's start and by the stop alike.
  if (toolbox::Event::wait_any({&_check_charge, &_stop_event}, _enable_wait) &&
      !_stop_event.is_set()) {
    _do();
  }
}

void CheckStopConditionsThread::_flag_change_callback(const toolbox::Json& msg) {
  if (msg.at("charge_started").get<bool>() && !msg.at("charge_stopped").get<bool>()) {
    _log.debug("Enabling " + class_name());
    _check_charge.set();
  } else {
    _log.debug("Disabling " + class_name());
    _check_charge.clear();
  }
}

void CheckStopConditionsThread::_do() {
  if (_wb.flags.ev_emergency_stop() || _wb.flags.evse_emergency_stop()) {
    _log.debug("Refusing to stop charger. In emergency stop. ");
    return;
  }
  // Each test is guarded on its own: one that cannot be made (a store that fails, a SoC that
  // cannot be compared) is logged and leaves the next ones to run. The first that holds calls
  // the stop function and ends the cycle; a failing stop function reaches the loop.
  const std::pair<std::function<bool()>, const char*> checks[] = {
      {[&] {
         const std::optional<UtcTime> end = _charge.scheduled_charge_end();
         return end && *end < utc_now();
       },
       "Charge duration reached. Stopping charge ..."},
      {[&] {
         const std::optional<int> soc = _charge.soc();
         return soc && *soc >= _charge.max_soc();
       },
       "Max soc reached. Stopping charge ..."},
      {[&] { return !_authorization.is_authorized(_conn_id); },
       "Charge is not authorized. Stopping charge ..."},
  };
  for (const auto& [holds, line] : checks) {
    bool held = false;
    try {
      held = holds();
    } catch (...) {
      _log.exception("Unexpected exception. " + current_error_text());
    }
    if (held) {
      _log.warning(line);
      _stop_function();
      return;
    }
  }
}

}  // namespace dcf::evse::threads
