#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error_reporting/handler.hpp"
#include "log/logger.hpp"
#include "toolbox/event.hpp"
#include "toolbox/singleton.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::system {

// The station's periodic health checks and three figures of the board. The supervisor's system
// thread runs the checks; the cloud's tunnel command opens the reverse-tunnel window from another
// thread; the set-up pages show the figures. One instance per process (a forked child starts
// with a copy). A check given a stop event ends the system tool it runs as soon as the event is
// set, and throws toolbox::CommandStopped.
class System : public toolbox::Singleton<System> {
 public:
  // Temperature (degrees Celsius) from which the fault CPU_TEMP is raised, and the change of
  // temperature that makes a new report.
  static constexpr double _error_threshold = 80.0;
  static constexpr double _rearm_threshold = 2.5;
  static constexpr const char* TUNNEL_UNIT = "autossh";
  static constexpr const char* DRIVER_FAILURE =
      "brcmf_sdio_rxfail: abort command, terminate frame, send NAK";

  // The root of the kernel's /sys tree that the readings use: the one set here (tests), else the
  // simulated board's tree outside production when the device simulator serves, else "/sys".
  static void set_sys_root(std::filesystem::path root);
  static std::filesystem::path sys_root();

  // Stores the temperature as SYSTEM cpu_temp, then raises or resolves CPU_TEMP when it crossed
  // the threshold or moved by the rearm step since the last report. A failed reading is stored
  // as null and changes no fault.
  void check_cpu_temperature();
  // Looks for the known driver failure among the kernel's error lines: raises DRIVER and gives
  // true when found, resolves it and gives false otherwise.
  bool check_kernel_error(const toolbox::Event* stop = nullptr);
  // Starts or stops the unit "autossh": always running unless NETWORK ssh_toggleable is set,
  // then running only until the tunnel window ends; never running while the installation
  // settings hold no known-hosts entry of the tunnel server.
  void check_ssh_tunnel(const toolbox::Event* stop = nullptr);
  // Opens the tunnel window for `minutes` from now (0 or less closes it); the next tunnel check
  // acts on it.
  void set_reverse_tunnel_timeout(int64_t minutes);

  // Degrees Celsius of the first reading of the sensor "cpu_thermal"; 0.0 when it cannot be read.
  double get_cpu_temperature();
  // The same reading; nothing when the sensor cannot be read.
  std::optional<double> read_cpu_temperature();
  // MHz as reported; 0 when it cannot be read.
  double get_cpu_freq();
  // "Storage: <used> used of <size> (<use%>)" of the root file system; dcf::IndexError when no
  // line of df mentions "root".
  std::string get_hdd_usage();

 private:
  friend class toolbox::Singleton<System>;
  System();

  inline static std::filesystem::path _sys_root;  // written before any instance; empty: default

  log::Logger& _log;
  toolbox::SysCaller _sys_caller;
  // Monotonic seconds until which a toggleable tunnel may run; replaced by the cloud's thread
  // and read by the system thread.
  std::atomic<double> _reverse_tunnel_timeout;
  std::optional<double> _last_sent_temperature;  // used by the temperature check alone
  error_reporting::ErrorHandler _error_handler;
};

}  // namespace dcf::system
