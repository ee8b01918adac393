#include "bluetooth/uart_peripheral.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "bluetooth/bluez_names.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::bluetooth {
namespace {

constexpr const char* BLUETOOTH_SERVICE = "bluetooth.service";

bool has_interface(const dbus::Value& interfaces, std::string_view name) {
  for (const dbus::Value& entry : interfaces.elements()) {
    if (entry.key().as_string() == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

UartPeripheral::UartPeripheral(std::string name, CommandDispatcher& ble_method_handler,
                               Options options)
    : _advertisement_name(std::move(name)),
      _log(dcf::log::LogHandler::instance().get_logger("UartPeripheral_" + _advertisement_name)),
      _systemctl((_log.info("Creating UarPeripheral with name " + _advertisement_name), _log)),
      _ble_method_handler(ble_method_handler),
      _options(options) {
  reset_bluetooth();
}

UartPeripheral::~UartPeripheral() {
  // The exported objects go before the loop and the connection they live on.
  _advertisement.reset();
  uart_application.reset();
  _recorder.reset();
  _agent.reset();
  _owner_changes = dbus::Subscription();
  _mainloop.reset();
  _bus.reset();
}

void UartPeripheral::reset_bluetooth() {
  // Only the runner's report tells how the restart went; one that cannot even be started (no
  // sudo on the path) does not keep the station from starting either.
  try {
    _systemctl.restart_service(BLUETOOTH_SERVICE);
  } catch (const dcf::OSError& e) {
    _log.error(std::string("Cannot restart ") + BLUETOOTH_SERVICE + ": " + e.what());
  }
}

toolbox::Json UartPeripheral::get_mock_data() const {
  std::shared_ptr<UartApplication> app;
  {
    std::lock_guard lock(_mutex);
    app = uart_application;
  }
  return app ? app->get_mock_data() : toolbox::Json::object();
}

bool UartPeripheral::get_initialized_correctly() const {
  std::lock_guard lock(_mutex);
  return _adapter.has_value();
}

void UartPeripheral::stop() {
  _stop.store(true);
  std::lock_guard lock(_mutex);
  if (_mainloop) {
    _mainloop->quit();  // kept when the loop is not running yet
  }
}

void UartPeripheral::log_unreachable(const std::string& error_text) {
  _log.error("Failed to connect to BlueZ service: " + error_text +
             ". Bluetooth service may not be running.");
}

std::unique_ptr<dbus::Connection> UartPeripheral::open_bus() {
  const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (_options.named_bus_only && (named == nullptr || *named == '\0')) {
    log_unreachable("no bus is named in DBUS_SYSTEM_BUS_ADDRESS");
    return nullptr;
  }
  return dbus::Connection::open_system();
}

void UartPeripheral::run() {
  auto bus = open_bus();
  if (!bus) {
    return;
  }
  {
    std::lock_guard lock(_mutex);
    _bus = std::move(bus);
    _mainloop = std::make_unique<dbus::MainLoop>(*_bus);
    if (_stop.load()) {
      _mainloop->quit();
    }
  }
  _owner_changes = _bus->subscribe({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged", BLUEZ_SERVICE_NAME},
                                   [this](const dbus::Signal& signal) { on_bluez_owner(signal); });
  _phones = std::make_unique<PhoneRecord>(_options.phone_record);
  try {
    _agent = std::make_unique<Agent>(*_bus, _options.pairing_window_s);
    _recorder = std::make_unique<PairingRecorder>(*_bus, *_agent, *_phones);
  } catch (const dbus::DBusException& e) {
    log_unreachable(e.what());
    return;
  }
  for (;;) {
    if (!register_agent() || !search_adapter()) {
      return;
    }
    _recorder->reconcile(*_adapter);
    if (!uart_application) {
      auto app = std::make_shared<UartApplication>(*_bus, _advertisement_name, _ble_method_handler,
                                                   *_phones);
      {
        std::lock_guard lock(_mutex);
        uart_application = std::move(app);
      }
      _advertisement = std::make_unique<UartAdvertisement>(*_bus, 0, _advertisement_name);
    }
    send_registrations();
    if (_stop.load()) {
      return;
    }
    _mainloop->run();
    if (_stop.load() || !std::exchange(_bluez_returned, false)) {
      return;
    }
    _log.info("BlueZ is back on the bus: registering again");
  }
}

bool UartPeripheral::register_agent() {
  try {
    dbus::Address manager{BLUEZ_SERVICE_NAME, "/org/bluez", AGENT_MANAGER_IFACE, "RegisterAgent"};
    _bus->call(manager, {dbus::Value::object_path(_agent->get_path()),
                         dbus::Value::string(AGENT_CAPABILITY)});
    manager.member = "RequestDefaultAgent";
    _bus->call(manager, {dbus::Value::object_path(_agent->get_path())});
  } catch (const dbus::DBusException& e) {
    log_unreachable(e.what());
    return false;
  }
  return true;
}

bool UartPeripheral::search_adapter() {
  int attempts = 0;
  std::optional<std::string> adapter;
  while (!_stop.load() && attempts < max_number_of_find_adapter_retries) {
    _log.info("Attempt #" + std::to_string(attempts + 1) + ": Trying to get ble adapter");
    adapter = _find_adapter(*_bus);
    if (adapter) {
      std::lock_guard lock(_mutex);
      _adapter = adapter;
    }
    platform::clock().sleep_for(std::chrono::seconds(1));
    ++attempts;
    if (adapter) {
      break;
    }
  }
  if (!adapter) {
    _log.error("BLE adapter not found after " + std::to_string(attempts) + " retries");
    return false;
  }
  _log.info("BLE adapter found after " + std::to_string(attempts) + " retries");
  return true;
}

std::optional<std::string> UartPeripheral::_find_adapter(dbus::Connection& bus) {
  const dbus::Values reply =
      bus.call({BLUEZ_SERVICE_NAME, "/", DBUS_OM_IFACE, "GetManagedObjects"});
  for (const dbus::Value& entry : reply.at(0).elements()) {
    const std::string& path = entry.key().as_string();
    _log.info(path);
    if (has_interface(entry.value(), LE_ADVERTISING_MANAGER_IFACE) &&
        has_interface(entry.value(), GATT_MANAGER_IFACE)) {
      return path;
    }
    _log.info("Skip adapter: " + path);
  }
  return std::nullopt;
}

void UartPeripheral::send_registrations() {
  const std::string adapter = *_adapter;  // written only on this thread
  const dbus::Value options = dbus::to_value(dbus::PropertyMap{});
  _bus->call_async(
      {BLUEZ_SERVICE_NAME, adapter, GATT_MANAGER_IFACE, "RegisterApplication"},
      {dbus::Value::object_path(uart_application->get_path()), options},
      [this](dbus::Values) { _register_app_cb(); },
      [this](const dbus::DBusException& e) { _register_app_error_cb(e); });
  _bus->call_async(
      {BLUEZ_SERVICE_NAME, adapter, LE_ADVERTISING_MANAGER_IFACE, "RegisterAdvertisement"},
      {dbus::Value::object_path(_advertisement->get_path()), options},
      [this](dbus::Values) { _register_ad_cb(); },
      [this](const dbus::DBusException& e) { _register_ad_error_cb(e); });
}

void UartPeripheral::on_bluez_owner(const dbus::Signal& signal) {
  if (signal.args.size() < 3) {
    return;
  }
  const std::string& owner = signal.args[2].as_string();
  if (owner.empty()) {
    _log.error("BlueZ left the bus: Bluetooth LE is unavailable until it is back");
    return;
  }
  // A new owner has forgotten every registration: make them again once the loop returns.
  _log.info("BlueZ has a new owner on the bus: " + owner);
  _bluez_returned = true;
  _mainloop->quit();
}

void UartPeripheral::_register_app_cb() {
  _log.info("GATT application registered");
  // The set-up window for new phones opens at the first registration of this run only.
  _agent->open_pairing_window();
  apply_pairing_window();
}

void UartPeripheral::apply_pairing_window() {
  const std::string adapter = *_adapter;  // written only on this thread
  const auto set = [&](const char* name, dbus::Value value) {
    _bus->call_async(
        {BLUEZ_SERVICE_NAME, adapter, DBUS_PROP_IFACE, "Set"},
        {dbus::Value::string(ADAPTER_IFACE), dbus::Value::string(name),
         dbus::Value::variant(std::move(value))},
        [](dbus::Values) {},
        [this, name = std::string(name)](const dbus::DBusException& e) {
          _log.error("Could not set the adapter's " + name + ": " + e.what());
        });
  };
  // BlueZ ends the pairable time by itself; a new phone's pairing is refused after it.
  const double left = _agent->pairing_seconds_left();
  if (left > 0.0) {
    const auto seconds = static_cast<std::uint32_t>(std::ceil(left));
    set("PairableTimeout", dbus::Value::uint32(seconds));
    set("Pairable", dbus::Value::boolean(true));
    _log.info("New phones may pair for " + std::to_string(seconds) + " s");
  } else {
    set("Pairable", dbus::Value::boolean(false));
    _log.info("New phones may not pair: the pairing window has closed");
  }
}

void UartPeripheral::_register_app_error_cb(const dbus::DBusException& error) {
  _log.error(std::string("Failed to register application: ") + error.what());
  _mainloop->quit();
}

void UartPeripheral::_register_ad_cb() {
  _log.info("Advertisement registered");
}

void UartPeripheral::_register_ad_error_cb(const dbus::DBusException& error) {
  _log.error(std::string("Failed to register advertisement: ") + error.what());
  _mainloop->quit();
}

}  // namespace dcf::bluetooth
