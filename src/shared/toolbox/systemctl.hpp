#pragma once

#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/event.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::toolbox {

// Queries and changes the state of systemd units through "sudo systemctl". Every action asks for
// the unit's state first and acts only when that would change it, logging what it is about to
// do; restart_service and daemon_reload always run. The exit status of systemctl is never
// examined. Unit names are checked (letters, digits and "@._:-", not starting with "-") and
// passed as single arguments; a bad name throws dcf::ValueError and runs nothing. With a stop
// event, a run still going when it is set is ended and the action throws CommandStopped.
class Systemctl {
 public:
  // The logger (and the stop event, when given) is borrowed and must outlive this object.
  explicit Systemctl(dcf::log::Logger& logger, const Event* stop = nullptr)
      : _log(logger), _sys_caller(logger), _stop(stop) {}

  bool is_service_active(std::string_view service_name) const;
  bool is_service_inactive(std::string_view service_name) const;
  bool is_service_enabled(std::string_view service_name) const;
  bool is_service_masked(std::string_view service_name) const;
  bool is_service_disabled(std::string_view service_name) const;

  void stop_service(std::string_view service_name) const;
  void start_service(std::string_view service_name) const;
  void disable_service(std::string_view service_name) const;
  // Unmasks a masked unit first, then enables it if it is disabled.
  void enable_service(std::string_view service_name) const;
  void mask_service(std::string_view service_name) const;
  void unmask_service(std::string_view service_name) const;
  void restart_service(std::string_view service_name) const;
  void daemon_reload() const;

 private:
  // The standard output of "sudo systemctl <verb> <unit>", trimmed of blank lines.
  std::string query(const char* verb, std::string_view service_name) const;
  void run(const char* verb, std::string_view service_name) const;
  void announce(std::string_view service_name, const char* what) const;

  dcf::log::Logger& _log;
  SysCaller _sys_caller;
  const Event* _stop;
};

}  // namespace dcf::toolbox
