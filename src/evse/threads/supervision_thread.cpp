#include "src/evse/threads/supervision_thread.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "toolbox/errors.hpp"

namespace dcf::evse::threads {

SupervisionThread::SupervisionThread(std::string class_name, toolbox::Event& stop_event,
                                     std::chrono::milliseconds interval)
    : toolbox::StopEventThread(std::move(class_name), {}, &stop_event), _interval(interval) {}

void SupervisionThread::run() {
  // The error of the passes before, and how often it came again since it was logged.
  std::string failing;
  std::size_t repeats = 0;
  const auto end_repeats = [&] {
    if (repeats > 0) {
      _log.warning("The same error came " + std::to_string(repeats) + " more times: " + failing);
    }
    failing.clear();
    repeats = 0;
  };
  while (!_stop_event.is_set()) {
    try {
      step();
      end_repeats();
    } catch (...) {
      const std::string text = current_error_text();
      if (!failing.empty() && text == failing) {
        ++repeats;
      } else {
        end_repeats();
        _log.exception("Unexpected exception. " + text);
        failing = text;
      }
    }
    pause();
  }
}

void SupervisionThread::stop_and_join() {
  if (is_alive()) {
    _stop_event.set();
    join();
  }
}

}  // namespace dcf::evse::threads
