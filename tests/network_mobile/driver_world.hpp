#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "network/mobile/a7672e/a7672e.hpp"
#include "tests/network_mobile/modem_sim.hpp"

namespace dcf::network::mobile::testing {

// The driver's world: the modem model in the device simulator (power lines and AT port) with
// DCF_SIM_DIR naming it, the environment outside production (so the driver finds the model's
// port), and the station's configuration store loaded afresh.
class DriverWorld {
 public:
  DriverWorld();
  ~DriverWorld();
  DriverWorld(const DriverWorld&) = delete;
  DriverWorld& operator=(const DriverWorld&) = delete;

  // Presses count whatever their length and the module switches at once: for the manual clock.
  void instant_power() const;
  // The levels the program drove, in order: "gpio3 write 0", ...
  std::vector<std::string> gpio_writes() const;

  ModemSim sim;
  config::ConfigHandler& store;

 private:
  dcf::testing::ScopedSimDir _sim_dir;
  std::string _environment;
  bool _had_environment;
};

// Counts the resets the driver makes (its "Resetting modem ..." lines), whatever captures of its
// logger do meanwhile.
class ResetCount {
 public:
  ResetCount();
  ~ResetCount();
  ResetCount(const ResetCount&) = delete;
  ResetCount& operator=(const ResetCount&) = delete;
  std::size_t value() const;

 private:
  class Counter;
  std::shared_ptr<Counter> _counter;
};

// The driver with its protected operations in reach.
struct TestDriver : a7672e::A7672E {
  using A7672E::_detect_device;
  using A7672E::_get_correct_apn;
  using A7672E::_post_reset_routine;
  using A7672E::_turn_off;
  using A7672E::_turn_on;
  using A7672E::_wait_for_connections;
  using A7672E::_wait_for_network_registration;
  using A7672E::_wait_gpio_status_pin;
};

}  // namespace dcf::network::mobile::testing
