#include "toolbox/systemctl.hpp"

#include <vector>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {

namespace {

// systemd's own limit on the length of a unit name.
constexpr size_t kMaxUnitName = 255;

bool is_unit_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
         c == '.' || c == '_' || c == ':' || c == '-';
}

// A name that systemctl could take for an option, or that is no unit name at all, is refused.
void check_unit_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxUnitName && name.front() != '-';
  for (char c : name) {
    ok = ok && is_unit_char(c);
  }
  if (!ok) {
    throw dcf::ValueError("invalid unit name: '" + std::string(name) + "'");
  }
}

}  // namespace

std::string Systemctl::query(const char* verb, std::string_view service_name) const {
  check_unit_name(service_name);
  return _sys_caller
      .call_args({"sudo", "systemctl", verb, std::string(service_name)}, {.stop = _stop})
      .out;
}

void Systemctl::run(const char* verb, std::string_view service_name) const {
  check_unit_name(service_name);
  _sys_caller.call_args({"sudo", "systemctl", verb, std::string(service_name)}, {.stop = _stop});
}

void Systemctl::announce(std::string_view service_name, const char* what) const {
  _log.info(std::string(service_name) + what);
}

bool Systemctl::is_service_active(std::string_view service_name) const {
  return query("is-active", service_name) == "active";
}

bool Systemctl::is_service_inactive(std::string_view service_name) const {
  return query("is-active", service_name) == "inactive";
}

bool Systemctl::is_service_enabled(std::string_view service_name) const {
  return query("is-enabled", service_name) == "enabled";
}

bool Systemctl::is_service_masked(std::string_view service_name) const {
  return query("is-enabled", service_name) == "masked";
}

bool Systemctl::is_service_disabled(std::string_view service_name) const {
  return query("is-enabled", service_name) == "disabled";
}

void Systemctl::stop_service(std::string_view service_name) const {
  if (is_service_active(service_name)) {
    announce(service_name, " is active and it will be stopped");
    run("stop", service_name);
  }
}

void Systemctl::start_service(std::string_view service_name) const {
  if (!is_service_active(service_name)) {
    announce(service_name, " is inactive and it will be started");
    run("start", service_name);
  }
}

void Systemctl::disable_service(std::string_view service_name) const {
  if (is_service_enabled(service_name)) {
    announce(service_name, " is enabled and it will be disabled");
    run("disable", service_name);
  }
}

void Systemctl::enable_service(std::string_view service_name) const {
  if (is_service_masked(service_name)) {
    announce(service_name, " is masked and it will be unmasked first");
    run("unmask", service_name);
  }
  if (is_service_disabled(service_name)) {
    announce(service_name, " is disabled and it will be enabled");
    run("enable", service_name);
  }
}

void Systemctl::mask_service(std::string_view service_name) const {
  if (!is_service_masked(service_name)) {
    announce(service_name, " is not masked and it will be masked");
    run("mask", service_name);
  }
}

void Systemctl::unmask_service(std::string_view service_name) const {
  if (is_service_masked(service_name)) {
    announce(service_name, " is masked and it will be unmasked");
    run("unmask", service_name);
  }
}

void Systemctl::restart_service(std::string_view service_name) const {
  run("restart", service_name);
}

void Systemctl::daemon_reload() const {
  _sys_caller.call_args({"sudo", "systemctl", "daemon-reload"}, {.stop = _stop});
}

}  // namespace dcf::toolbox
