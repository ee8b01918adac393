#include "src/bluetooth/bluetooth.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::bluetooth {
namespace {

// Outside production a test may give the pairing window a length of its own, in seconds, so
// that a test of the whole station sees it end.
constexpr const char* PAIRING_WINDOW_ENV = "DCF_BLE_PAIRING_WINDOW_S";

std::optional<double> pairing_window_seconds(dcf::log::Logger& log) {
  const char* text = std::getenv(PAIRING_WINDOW_ENV);
  if (text == nullptr || *text == '\0' || dcf::utils::loaded_environment() == "production") {
    return std::nullopt;
  }
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
    log.warning(std::string(PAIRING_WINDOW_ENV) + " is no length in seconds: " + text);
    return std::nullopt;
  }
  return seconds;
}

// The station's record of the phones paired inside a pairing window, in its data folder.
std::filesystem::path phone_record_file() {
  return std::filesystem::path(dcf::utils::get_constant("data_dir").get<std::string>()) /
         "ble_paired_phones.json";
}

}  // namespace

std::string Bluetooth::read_advertising_name() {
  auto& ch = dcf::config::ConfigHandler::instance();
  const toolbox::Json count = ch.get_static_config("INTERNAL", "n_connectors");
  if (!count.is_number_integer()) {
    throw dcf::TypeError("the connector count is no integer: " + count.dump());
  }
  std::string name;
  for (int conn_id = 0; conn_id < count.get<int>(); ++conn_id) {
    if (conn_id > 0) {
      name += "_";
    }
    // As stored: an id of digits only keeps its leading zeros, as the dispatcher compares it.
    name += ch.get_static_text("IOT", "device_id", conn_id);
  }
  return name;
}

Bluetooth::Bluetooth()
    : StopEventThread("Bluetooth"),
      _advertising_name(read_advertising_name()),
      _ble_method_handler((_log.debug("Creating Bluetooth. Appearing as " + _advertising_name),
                           std::make_unique<BLEMethodHandler>())),
      _UartPeripheral(std::make_unique<dcf::bluetooth::UartPeripheral>(
          _advertising_name, *_ble_method_handler,
          dcf::bluetooth::UartPeripheral::Options{
              .named_bus_only = dcf::utils::loaded_environment() == "emulator",
              .pairing_window_s = pairing_window_seconds(_log),
              .phone_record = phone_record_file()})) {}

Bluetooth::~Bluetooth() {
  _UartPeripheral->stop();
  try {
    join();  // returns at once when joined already; refused when never started
  } catch (const dcf::RuntimeError&) {
  }
}

void Bluetooth::stop() {
  _log.info("Stopping bluetooth UartPeripheral");
  _UartPeripheral->stop();
}

void Bluetooth::run() {
  try {
    _UartPeripheral->run();
  } catch (...) {
    // Ends this thread only; Bluetooth LE stays off until the station starts again.
    const std::string description = dcf::log::describe_current_exception();
    std::fprintf(stderr, "Exception in thread Bluetooth:\n%s\n", description.c_str());
    std::fflush(stderr);
    _log.exception_described("The Bluetooth LE peripheral ended with an error", description);
  }
}

}  // namespace dcf::morlan::bluetooth
