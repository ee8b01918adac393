#include "system/system.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "config/handler.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/sim/sim_dir.hpp"
#include "src/utils/installation_settings.hpp"
#include "system/board_readings.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/systemctl.hpp"
#include "toolbox/text.hpp"

namespace dcf::system {

using error_reporting::ErrorCode;
using toolbox::format_float;

void System::set_sys_root(std::filesystem::path root) {
  _sys_root = std::move(root);
}

std::filesystem::path System::sys_root() {
  if (!_sys_root.empty()) {
    return _sys_root;
  }
  if (const auto board = platform::sim::simulated_board_dir()) {
    return std::filesystem::path(*board) / "sys";
  }
  return "/sys";
}

System::System()
    : _log(log::LogHandler::instance().get_logger("System")),
      _sys_caller(_log),
      _reverse_tunnel_timeout(platform::clock().monotonic()) {}

void System::check_cpu_temperature() {
  const std::optional<double> reading = read_cpu_temperature();
  if (!reading) {
    // Stored as no number, so that power derating keeps the limit it had instead of taking the
    // failure for a cool board.
    config::ConfigHandler::instance().set_dynamic_pty("SYSTEM", "cpu_temp", nullptr);
    return;
  }
  const double temperature = *reading;
  config::ConfigHandler::instance().set_dynamic_pty("SYSTEM", "cpu_temp", temperature);
  const std::string shown = format_float(temperature);
  _log.log(temperature > _error_threshold ? log::WARNING : log::DEBUG,
           "CPU temperature: " + shown + "°");
  const std::optional<double>& last = _last_sent_temperature;
  if (temperature >= _error_threshold) {
    if (!last || std::abs(temperature - *last) >= _rearm_threshold) {
      _error_handler.add_error(ErrorCode::CPU_TEMP,
                               "High CPU temperature(" + shown + ") detected.");
      _last_sent_temperature = temperature;
    }
  } else if (!last ||
             (std::abs(temperature - *last) >= _rearm_threshold && *last >= _error_threshold)) {
    _error_handler.resolve_error(ErrorCode::CPU_TEMP);
    _last_sent_temperature = temperature;
  }
}

bool System::check_kernel_error(const toolbox::Event* stop) {
  _log.info("Checking kernel error");
  const std::string out =
      _sys_caller.call_args({"dmesg", "--level", "err"}, {.log_output = false, .stop = stop}).out;
  for (std::string_view line : toolbox::splitlines(out)) {
    if (line.find(DRIVER_FAILURE) != std::string_view::npos) {
      _error_handler.add_error(ErrorCode::DRIVER, std::string("Driver error. ") + DRIVER_FAILURE);
      return true;
    }
  }
  _error_handler.resolve_error(ErrorCode::DRIVER);
  return false;
}

void System::check_ssh_tunnel(const toolbox::Event* stop) {
  _log.info("Checking ssh reverse tunnel");
  const toolbox::Json toggleable =
      config::ConfigHandler::instance().get_config("NETWORK", "ssh_toggleable");
  const bool always = toggleable == 0 || toggleable == false;
  // Without its server's key the tunnel could verify no server: it stays off (the start-up
  // updates said why).
  const bool verifiable = !utils::read_installation_settings(utils::installation_settings_path())
                               .autossh_known_hosts.empty();
  const toolbox::Systemctl systemctl(_log, stop);
  if (!verifiable || (!always && platform::clock().monotonic() > _reverse_tunnel_timeout.load())) {
    systemctl.stop_service(TUNNEL_UNIT);
  } else {
    systemctl.start_service(TUNNEL_UNIT);
  }
}

void System::set_reverse_tunnel_timeout(int64_t minutes) {
  _log.info("Setting reverse tunnel timeout to " + std::to_string(minutes) + " minutes");
  _reverse_tunnel_timeout.store(platform::clock().monotonic() +
                                static_cast<double>(minutes) * 60.0);
}

double System::get_cpu_temperature() {
  return read_cpu_temperature().value_or(0.0);
}

std::optional<double> System::read_cpu_temperature() {
  std::vector<double> readings;
  try {
    readings = hwmon_temperatures(sys_root(), "cpu_thermal");
  } catch (const std::exception& e) {
    _log.error(std::string("An error occurred while fetching CPU temperature: ") + e.what());
    return std::nullopt;
  }
  if (readings.empty()) {
    _log.error("No CPU temperature data available.");
    return std::nullopt;
  }
  return readings.front();
}

double System::get_cpu_freq() {
  try {
    const std::optional<double> mhz = cpu_frequency_mhz(sys_root());
    if (!mhz) {
      _log.error("No CPU frequency data available.");
      return 0;
    }
    return *mhz;
  } catch (const std::exception& e) {
    _log.error(std::string("An error occurred while fetching CPU frequency: ") + e.what());
    return 0;
  }
}

std::string System::get_hdd_usage() {
  const std::string out = _sys_caller.call("df -h | grep root", {.log_output = false}).out;
  const std::vector<std::string_view> fields = toolbox::split_whitespace(out);
  if (fields.size() < 5) {
    throw IndexError("list index out of range");
  }
  return "Storage: " + std::string(fields[2]) + " used of " + std::string(fields[1]) + " (" +
         std::string(fields[4]) + ")";
}

}  // namespace dcf::system
