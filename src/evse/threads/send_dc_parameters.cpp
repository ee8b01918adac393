/*
 * Sends the station's present DC values and limits to the module in a steady stream, from the
 * moment the schedules are sent until the session stops. The flag subscription's callback opens
 * and closes the stream through _send_parameters_event, and run() waits on that event together
 * with the stop event. Each open iteration first checks the output for a silent car, then sends
 * one update and last records its timing. Telling the car to stop runs on a separate thread,
 * _telling_car, which is joined before a new one starts and before the loop's thread ends.
 */
#include "src/evse/threads/send_dc_parameters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/clock.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::threads {
namespace {

using toolbox::Json;

constexpr const char* kClassName = "SendDCParametersThread";

// Keeps a whole number an integer in the record; only fractions go out as doubles.
comm_module::Quantity quantity(Number number) {
  if (number.is_whole()) {
    return number.whole();
  }
  return number.value();
}

// A flag of a published flag set: dcf::KeyError when the set lacks it.
bool flag(const Json& msg, const char* name) {
  const auto it = msg.is_object() ? msg.find(name) : msg.end();
  if (!msg.is_object() || it == msg.end()) {
    throw KeyError(name);
  }
  if (it->is_boolean()) {
    return it->get<bool>();
  }
  if (it->is_number()) {
    // Numbers count as flags too: 0 is false, 1 or 0.5 is true.
    return it->get<double>() != 0.0;
  }
  return !it->is_null() && !it->empty();
}

// Refused, reset or aborted connections and broken pipes.
bool connection_errno(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EPIPE;
}

}  // namespace

SendDCParametersThread::SendDCParametersThread(int conn_id, comm_module::CommModule& whitebeet,
                                               Charge& charge, PowerOutput& output,
                                               toolbox::Event& stop_event)
    : toolbox::StopEventThread(kClassName, {}, &stop_event),
      _conn_id(conn_id),
      _wb(whitebeet),
      _charge(charge),
      _output(output) {}

SendDCParametersThread::~SendDCParametersThread() {
  // The loop must end first, because it may still start _telling_car. A std::thread destroyed
  // while joinable would terminate the process.
  if (is_alive()) {
    _stop_event.set();
    join();
  }
  if (_telling_car.joinable()) {
    _telling_car.join();
  }
}

void SendDCParametersThread::run() {
  _log.info(std::string("Starting ") + kClassName + " thread");
  _flag_subscription.emplace(
      _wb.flags.subscribe_to_changes([this](const Json& msg) { _flag_change_callback(msg); }));
  _flag_subscription->start();
  // The send event stays set until the callback clears it, so an open stream runs without a pause,
  // paced by the updates themselves.
  while (!_stop_event.is_set()) {
    // Woken by the stream's start and by the stop alike.
    if (!toolbox::Event::wait_any({&_send_parameters_event, &_stop_event},
                                  std::chrono::seconds(1))) {
      // The stream is closed: the timing starts afresh, so the idle time does not count as a slow
      // iteration later.
      _tt.reset();
      continue;
    }
    if (_stop_event.is_set()) {
      break;
    }
    _watch_output(platform::clock().monotonic());
    _send_dc_charging_parameters_update();
    _count_iteration(platform::clock().monotonic());
  }
  // The subscription and the car's stop end with the loop: no thread of this object outlives it.
  if (_telling_car.joinable()) {
    _telling_car.join();
  }
  _flag_subscription->stop();
  _flag_subscription->join();
  _log.info(std::string(kClassName) + " finished");
}

void SendDCParametersThread::_flag_change_callback(const Json& msg) {
  if (flag(msg, "set_schedules_sent") && !flag(msg, "session_stopped")) {
    // Only the change from closed to open acts. Further flag changes during an open stream must
    // not restart the measure of its silence.
    if (!_send_parameters_event.is_set()) {
      _log.info(std::string("Enabling ") + kClassName);
      // The stream's silence is counted from here until its first answer.
      _charge.dc_stream_answered();
      _send_parameters_event.set();
    }
  } else if (_send_parameters_event.is_set()) {
    _log.info(std::string("Disabling ") + kClassName);
    _send_parameters_event.clear();
  }
}

comm_module::DcChargingUpdate SendDCParametersThread::_get_charging_parameters() const {
  // Read once, so that the reported voltage and the limits worked out from it belong together.
  const double voltage = _charge.evse_present_voltage();
  const Charge::OutputLimits limits = _charge.output_limits(voltage);
  comm_module::DcChargingUpdate record;
  record.isolation_level = static_cast<std::uint8_t>(_wb.flags.isolation_level());
  record.present_voltage = voltage;
  record.present_current = _charge.evse_present_current();
  record.max_voltage = quantity(_charge.getEvseMaxVoltage());
  record.max_current = quantity(limits.current);
  record.max_power = quantity(limits.power);
  record.status = static_cast<std::uint8_t>(_wb.flags.status());
  return record;
}

void SendDCParametersThread::_send_dc_charging_parameters_update() {
  try {
    _wb.v2gEvseUpdateDcChargingParameters(_get_charging_parameters());
    // Reached only when the update did not raise. A failure leaves the stamp old, is logged below
    // and does not end the loop.
    _charge.dc_stream_answered();
  } catch (const TimeoutError& e) {
    // The next update follows at once: well within the car's patience.
    _log.warning(std::string("DC parameter update unanswered: ") + e.what() + ". Sending again");
  } catch (const comm_module::Warning& e) {
    _log.warning(std::string("Warning: ") + e.what());
  } catch (const StopEvent&) {
    // The process's stop broke the wait for the module's answer off: the loop ends next.
  } catch (const ConnectionError& e) {
    _log.error(std::string("ConnectionError: ") + e.what());
  } catch (const OSError& e) {
    if (connection_errno(e.error_number())) {
      _log.error(std::string("ConnectionError: ") + e.what());
    } else {
      _log.exception(std::string("Unexpected exception: ") + e.what());
    }
  } catch (...) {
    _log.exception("Unexpected exception: " + current_error_text());
  }
}

void SendDCParametersThread::_watch_output(double now) {
  if (_output.watch(now) != PowerOutput::Lapse::demand_silent) {
    return;
  }
  // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
  // one is finished first.
  if (_telling_car.joinable()) {
    _telling_car.join();
  }
  // A thread of its own lets the updates go on while the car is told. Its errors are caught
  // inside, since one leaving the thread function would end the process.
  _telling_car = std::thread([this] {
    try {
      _wb.stop_ongoing_charge();
    } catch (...) {
      _log.exception("The silent car could not be told to stop: " + current_error_text());
    }
  });
}

void SendDCParametersThread::_count_iteration(double now) {
  // The first call only sets the start. With calls at 0.0, 0.1 and 0.4 s the second gives a mean
  // of 0.1, and the third has 0.3 elapsed: 0.1 + (0.3 - 0.1) / 2 = 0.2.
  if (_tt.count != 0) {
    _tt.elapsed = now - _tt.start;
    _tt.mean_time += (_tt.elapsed - _tt.mean_time) / static_cast<double>(_tt.count);
    _tt.max_time = std::max(_tt.max_time, _tt.elapsed);
  }
  _tt.start = now;
  ++_tt.count;
  _log_stats();
}

void SendDCParametersThread::_log_stats() {
  if (_tt.count % ITER_PRINT == 0) {
    _log.info(fmt::format("elapsed={:.3f}s, mean={:.3f}s, max={:.3f}s", _tt.elapsed, _tt.mean_time,
                          _tt.max_time));
  }
  // Tested at every iteration, so the warning repeats until the mean falls or the stream closes.
  if (_tt.mean_time > MEAN_WARNING_THRESHOLD) {
    _log.warning(fmt::format("Iterations are taking long time - {:.3f}s", _tt.mean_time));
  }
  if (_tt.elapsed > ELAPSED_WARNING_THRESHOLD) {
    _log.warning(fmt::format("Last iteration took long time - {:.3f}s", _tt.elapsed));
  }
}

}  // namespace dcf::evse::threads
