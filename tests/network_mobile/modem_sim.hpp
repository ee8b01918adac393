#pragma once

#include <exception>
#include <string>
#include <vector>

#include "network/mobile/layer_stop.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "toolbox/json.hpp"

namespace dcf::network::mobile::testing {

using toolbox::Json;

// The device simulator running the modem model, with the AT layer pointed at its port and a
// modem-ready event that is set. Leaves the layer as it found it: no stop, no event.
class ModemSim {
 public:
  explicit ModemSim(std::vector<std::string> models = {"modem"});
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;

  dcf::testing::DeviceSimulator& simulator() { return _simulator; }
  const dcf::testing::DeviceSimulator& simulator() const { return _simulator; }
  ReadyEvent& ready() { return _ready; }
  // The modem's control command ("model modem <args...>").
  std::string modem(const std::vector<std::string>& args) const;
  // Scripted answers of one command line (the scenario form of an answer, or a list of them).
  void answer(const std::string& line, const Json& form) const;
  void set(const std::string& knob, const Json& value) const;
  std::string port() const;
  // The modem's trace lines without stamp and tag: "in AT\r", "echo AT\r", "out \r\nOK\r\n".
  std::vector<std::string> trace() const;
  // The command lines the modem received, without their line end ("AT", "\n").
  std::vector<std::string> received() const;
  // received() once it holds at least `count` lines (the trace is written as the modem reads);
  // what it holds after a patience of a few seconds otherwise.
  std::vector<std::string> wait_received(std::size_t count) const;
  // Waits (a few seconds at most) until the modem has received `sent` reset commands and come
  // back to running after each: a test on a manual clock calls it at every sleep with the number
  // of resets the program made, so that the program sees the restart it would see in real time.
  void settle_resets(std::size_t sent) const;

 private:
  dcf::testing::DeviceSimulator _simulator;
  ReadyEvent _ready;
};

// The text of the error that `error` was caused by (std::throw_with_nested), empty when none.
std::string cause_text(const std::exception& error);
// Whether the cause of `error` is of type `Cause`.
template <class Cause>
bool caused_by(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const Cause&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace dcf::network::mobile::testing
