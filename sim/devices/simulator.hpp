#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/model.hpp"
#include "sim/devices/trace.hpp"

namespace dcf::sim {

// The device simulator: serves the SPI devices and GPIO lines of its models to the simulated
// device backends of the program, on the Unix socket "devices.sock" in its folder. Lines that no
// model claims form a GPIO bank: outputs keep what was driven, inputs read their pull level
// (low without pull) unless the control interface drives them. One transfer runs at a time per
// bus. Runs as threads of the process that starts it (the simulator program, or a test).
//
// Control commands (the socket's control request, the program dcf_device_sim_ctl, control()):
//   ping                     -> pong
//   models                   -> the models' names, one a line
//   lines                    -> "<line> <set-up> <level>" for every line in use
//   read <line>              -> 0 or 1, the level the program reads
//   drive <line> <0|1>       -> drives the line from outside, over what drives it otherwise
//   undrive <line>           -> ends that
//   trace on [<path>]        -> starts the trace (default <folder>/trace.log); answers its path
//   trace off
//   cpu_temp <degrees>       -> the board's CPU sensor reading (45 until told; in the folder's
//                               sys/class/hwmon while the simulator serves)
//   cpu_temp unreadable      -> the sensor gives no reading
//   model <name> <args...>   -> the model's own command
class DeviceSimulator {
 public:
  DeviceSimulator(std::string dir, std::vector<std::unique_ptr<DeviceModel>> models);
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // Binds the socket and starts serving. Throws std::runtime_error when the socket cannot be
  // made or another simulator answers on it.
  void start();
  // Stops serving, ends every connection and removes the socket. Idempotent.
  void stop();

  const std::string& socket_path() const;
  Trace& trace();
  // Runs one control command; std::invalid_argument for a bad one.
  std::string control(const std::vector<std::string>& args);
  // The model of that name ("<name>#<n>": the n-th of that name, from 0), or null.
  DeviceModel* model(std::string_view name);
  // How many of the program's waits for a level of GPIO `line` have found the line at the other
  // level and begun to wait, so far. A test reads it to know that the program waits on the line.
  std::uint64_t level_waits_begun(int line);

  class Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace dcf::sim
