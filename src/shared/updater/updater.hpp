#pragma once

#include <memory>
#include <vector>

#include "log/logger.hpp"
#include "updater/update.hpp"

namespace dcf::updater {

// Runs the start-up steps once, in order, and asks the reboot scheduler for one reboot with the
// reason "update" when any of them needs it. Catches nothing of its own: only what a step's do_()
// lets through (no std::exception) or a failed reboot request leaves update().
class Updater {
 public:
  Updater();

  // The steps to run, in running order; replaces any earlier list.
  void set_updates(std::vector<std::unique_ptr<Update>> updates);
  const std::vector<std::unique_ptr<Update>>& updates() const { return _updates; }

  // "Applying <n> update(s) ...", every step's do_(), "All updates applied (<s.sss>s.)", then
  // the reboot decision.
  void update();

 private:
  // Logs "<k> updates(s) requiring reboot: ['<Step>', ...]" (also for none) and files one reboot
  // request when k is not zero.
  void _reboot_if_required();

  dcf::log::Logger& _logger;
  std::vector<std::unique_ptr<Update>> _updates;
};

}  // namespace dcf::updater
