#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bluetooth/command_dispatcher.hpp"
#include "bluetooth/dbus/connection.hpp"
#include "bluetooth/dbus/main_loop.hpp"
#include "bluetooth/pairing_agent.hpp"
#include "bluetooth/pairing_recorder.hpp"
#include "bluetooth/phone_record.hpp"
#include "bluetooth/uart_application.hpp"
#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/systemctl.hpp"

namespace dcf::bluetooth {

// The station as a Bluetooth LE peripheral: run() reads the record of phones paired inside a
// pairing window, registers the pairing agent with BlueZ, finds an adapter, brings the record in
// line with BlueZ's paired devices, exports and registers the UART application and the
// advertisement, and serves BlueZ's calls until stop(). It ends by itself when BlueZ cannot be
// reached, no adapter turns up or BlueZ refuses a registration. When BlueZ is restarted while it
// serves, it registers everything again on the same connection.
//
// run() owns the bus and everything exported on it, on the thread that calls it; the objects
// stay until the peripheral is destroyed (after that thread has ended). stop(),
// get_initialized_correctly() and get_mock_data() are safe from any thread at any time.
class UartPeripheral {
 public:
  struct Options {
    // Only the bus that DBUS_SYSTEM_BUS_ADDRESS names, never the machine's own (the emulator):
    // without one, BlueZ counts as unreachable.
    bool named_bus_only = false;
    // The pairing window's length in seconds; none: the set-up window's (Agent).
    std::optional<double> pairing_window_s;
    // The file of the station's record of phones paired inside a pairing window (PhoneRecord).
    std::filesystem::path phone_record;
  };

  // Restarts the system's Bluetooth service and waits for it.
  UartPeripheral(std::string name, CommandDispatcher& ble_method_handler, Options options);
  ~UartPeripheral();
  UartPeripheral(const UartPeripheral&) = delete;
  UartPeripheral& operator=(const UartPeripheral&) = delete;

  // The property cache's contents; an empty map until the application is built.
  toolbox::Json get_mock_data() const;
  // Whether an adapter has been found (it stays so).
  bool get_initialized_correctly() const;

  // Once, on the thread that is to serve BlueZ; returns when start-up fails, when a
  // registration is refused, or after stop().
  void run();
  // Ends run() from any thread: before it, during the start-up or while it serves.
  void stop();
  void reset_bluetooth();
  // The first object BlueZ lists with both the GATT and the advertising manager; none when
  // there is none.
  std::optional<std::string> _find_adapter(dbus::Connection& bus);

  // Most adapter searches in one start-up; set before run().
  int max_number_of_find_adapter_retries = 20;

 private:
  // Opens the bus; none (the failure logged) when BlueZ counts as unreachable.
  std::unique_ptr<dbus::Connection> open_bus();
  bool register_agent();
  bool search_adapter();
  void send_registrations();
  void on_bluez_owner(const dbus::Signal& signal);
  void _register_app_cb();
  // Makes the adapter pairable for the rest of the agent's pairing window, or not at all.
  void apply_pairing_window();
  void _register_app_error_cb(const dbus::DBusException& error);
  void _register_ad_cb();
  void _register_ad_error_cb(const dbus::DBusException& error);
  void log_unreachable(const std::string& error_text);

  const std::string _advertisement_name;
  dcf::log::Logger& _log;
  toolbox::Systemctl _systemctl;
  CommandDispatcher& _ble_method_handler;
  const Options _options;
  std::atomic<bool> _stop{false};

  mutable std::mutex _mutex;  // guards _adapter, uart_application and _mainloop (the pointers)
  std::optional<std::string> _adapter;
  // Made by run() on its thread; destroyed here, objects before their connection.
  std::unique_ptr<dbus::Connection> _bus;
  std::unique_ptr<dbus::MainLoop> _mainloop;
  dbus::Subscription _owner_changes;
  std::unique_ptr<PhoneRecord> _phones;
  std::unique_ptr<Agent> _agent;
  std::unique_ptr<PairingRecorder> _recorder;
  std::shared_ptr<UartApplication> uart_application;
  std::unique_ptr<UartAdvertisement> _advertisement;
  bool _bluez_returned = false;  // on the run thread: BlueZ got a new owner while serving
};

}  // namespace dcf::bluetooth
