#include "rfid/thread.hpp"

#include <chrono>

#include "platform/clock.hpp"
#include "rfid/handler.hpp"

namespace dcf::rfid {
namespace {
constexpr std::chrono::seconds kPause{1};
}  // namespace

void RfidThread::set_rfid_enable_func(EnableFunction func) {
  if (!func) {
    throw dcf::ValueError("Function must be callable.");
  }
  std::lock_guard guard(_enable_mutex);
  _get_rfid_enable = std::move(func);
}

bool RfidThread::enabled() {
  EnableFunction func;
  {
    std::lock_guard guard(_enable_mutex);
    func = _get_rfid_enable;
  }
  return func();
}

RfidThread::RfidThread() : toolbox::StopEventThread("RfidThread") {}

RfidThread::~RfidThread() {
  stop();
  if (is_alive()) {
    join();
  }
}

void RfidThread::run() {
  _log.critical("Running RfidThread thread");
  bool registered = false;
  while (!_stop_event.is_set()) {
    try {
      // Taking the service and registering the task are guarded like the pass itself.
      if (!registered) {
        _monitor = std::make_unique<task_monitor::TaskMonitor>();
        _monitor->add_task(TASK_NAME, 30);
        registered = true;
      }
      pass();
    } catch (const RfidNotDetected&) {
      _log.error("RFID reader not detected");
    } catch (const RfidReadException& e) {
      _log.error(std::string("Error reading RFID. ") + e.what());
    } catch (const std::exception& e) {
      _log.exception(std::string("Unexpected exception handling RFID read loop. ") + e.what());
      _stop_event.wait(kPause);
    }
    const double now = platform::clock().monotonic();
    if (registered && now - _last_keepalive > _keepalive_send_interval) {
      _last_keepalive = now;
      _monitor->keepalive(TASK_NAME);
    }
  }
  _log.critical("Stopping RfidThread thread");
}

void RfidThread::pass() {
  if (!enabled()) {
    _stop_event.wait(kPause);
    return;
  }
  RfidHandler::instance().handle_rfid_loop(&_stop_event);
}

}  // namespace dcf::rfid
