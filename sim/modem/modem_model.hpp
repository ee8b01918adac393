#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/model.hpp"
#include "sim/modem/at_modem.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::modem {

// The modem as a model of the device simulator: its power lines and its AT port (AtModem), its
// lines in the simulator's trace ("<stamp> modem in AT\r", "<stamp> modem power running"), the
// port listed in the simulator's folder as dev/<name> (a link to the terminal) with its tty tree
// under sys/, and its control commands as "model modem <args...>".
//
// Power: the module runs from the start (as on a board that powered it). It is off while the DC
// supply line is low; with the supply on, a press of the power key (high, then low) of at least
// min_press_s switches an off module on: after boot_s its status line rises and its port
// appears. A press of at least off_press_s switches a running module off: after shutdown_s its
// status line falls and its port goes. AT+CRESET takes the port and the status away and brings
// them back after boot_s, the port under the name the knob port_name holds then. While it runs,
// its USB network interface is listed as sys/class/net/<interface> (knob interface, "4g"; null
// withholds it), and the registration plan (knob registration) is played from its start.
// Options (pin numbers, Broadcom): dc_on=3, power_key=4, reset=5, boot=43, status=42.
class ModemModel final : public DeviceModel {
 public:
  explicit ModemModel(const ModelOptions& options);
  ~ModemModel() override;

  std::string_view name() const override { return "modem"; }
  std::vector<ClaimedLine> gpio_lines() const override;
  void attach(ModelHost& host) override;
  void line_driven(int line, bool level) override;
  std::string command(const std::vector<std::string>& args) override;

 private:
  enum class Power { off, booting, running, stopping };

  void set_power(Power power);
  // Moves to `power` now, or after `delay_s` unless something else happened meanwhile.
  void transition(Power through, double delay_s, Power to);
  void restart();
  void start_registration_plan();
  void list_interface(bool listed);
  void list_port(const std::string& target);
  void unlist_port();
  std::string set_knob(const std::string& knob, const std::string& value);

  struct Pins {
    int dc_on = 3;
    int power_key = 4;
    int reset = 5;
    int boot = 43;
    int status = 42;
  } _pins;
  double _boot_s = 3.0;
  double _shutdown_s = 1.0;
  double _min_press_s = 0.05;
  double _off_press_s = 2.5;
  std::string _port_name = "ttyUSB2";
  std::optional<std::string> _interface = "4g";
  std::string _listed_interface;
  toolbox::Json _registration_plan = toolbox::Json::array();

  std::filesystem::path _folder;
  std::string _listed_name;  // the name the port is listed under, empty while it is gone
  Power _power = Power::running;
  bool _supply = true;
  bool _pressed = false;
  std::chrono::steady_clock::time_point _pressed_at;
  std::uint64_t _generation = 0;  // moves on with every change of state; stale timers see it
  std::unique_ptr<AtModem> _modem;
};

}  // namespace dcf::sim::modem
