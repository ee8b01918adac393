#pragma once

#include <memory>
#include <string>

#include "bluetooth/uart_peripheral.hpp"
#include "src/bluetooth/blehandler.hpp"
#include "toolbox/json.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::morlan::bluetooth {

// The worker thread in which the station's Bluetooth LE peripheral runs, advertised under the
// connectors' device ids joined by "_". Made by the supervisor before any child is forked (it
// restarts the Bluetooth service then); the bus is opened only when the thread runs. Nothing
// restarts the peripheral once its run has ended.
class Bluetooth : public toolbox::StopEventThread {
 public:
  Bluetooth();
  ~Bluetooth() override;

  // Asks the peripheral to stop, from any thread, before the start, while it runs or after it
  // has ended; does not wait. (In place of the base's stop: this worker has a line of its own
  // and a peripheral to tell.)
  void stop();

  bool uart_initialized_correctly() const { return _UartPeripheral->get_initialized_correctly(); }
  toolbox::Json get_mock_data() const { return _UartPeripheral->get_mock_data(); }
  const std::string& advertising_name() const { return _advertising_name; }

  // The advertising name of the station's connectors: each device id as stored, joined by "_".
  static std::string read_advertising_name();

 protected:
  void run() override;

 private:
  const std::string _advertising_name;
  std::unique_ptr<BLEMethodHandler> _ble_method_handler;  // the peripheral calls it
  std::unique_ptr<dcf::bluetooth::UartPeripheral> _UartPeripheral;
};

}  // namespace dcf::morlan::bluetooth
