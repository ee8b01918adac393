#include "src/evse/threads/supervision_thread.hpp"

#include <utility>

#include "toolbox/errors.hpp"

namespace dcf::evse::threads {

SupervisionThread::SupervisionThread(std::string class_name, toolbox::Event& stop_event,
                                     std::chrono::milliseconds interval)
    : toolbox::StopEventThread(std::move(class_name), {}, &stop_event), _interval(interval) {}

void SupervisionThread::run() {
  while (!_stop_event.is_set()) {
    try {
      step();
    } catch (...) {
      _log.exception("Unexpected exception. " + current_error_text());
    }
    _stop_event.wait(_interval);
  }
}

void SupervisionThread::stop_and_join() {
  if (is_alive()) {
    _stop_event.set();
    join();
  }
}

}  // namespace dcf::evse::threads
