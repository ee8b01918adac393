#pragma once

#include <string>
#include <vector>

#include "rfid/handler.hpp"
#include "tests/fixtures/device_simulator.hpp"

namespace dcf::rfid::testing {

// The environment of the service in this test process, made once: the Redis pair, the station's
// configuration store, the fault registry and the SPI bus locks on it, and the device simulator
// with the reader chip where the factory data wires it (SPI 0.1, IRQ on GPIO 12).
struct ServiceWorld {
  static ServiceWorld& get();
  dcf::testing::DeviceSimulator sim{{"mfrc522"}};
  std::string control(const std::vector<std::string>& args) const { return sim.control(args); }

 private:
  ServiceWorld();
};

// The factory data of the reader: {"bus": 0, "device": 1, "speed": 1000000} and
// {"reset": 13, "cs": 7, "int": 12}.
Json factory_spi();
Json factory_gpio();

}  // namespace dcf::rfid::testing
