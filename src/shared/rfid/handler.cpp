#include "rfid/handler.hpp"

#include <unistd.h>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/shared_arena.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::rfid {
namespace {

// The integer entry `name` of a settings map; dcf::KeyError when it is missing.
int entry(const Json& settings, const char* name) {
  auto it = settings.find(name);
  if (it == settings.end()) {
    throw dcf::KeyError(name);
  }
  if (!it->is_number_integer()) {
    throw dcf::ValueError(std::string("RFID setting '") + name + "' is not an integer");
  }
  return it->get<int>();
}

}  // namespace

void RfidHandler::initialize(Json spi_cfg, Json rfid_gpio_cfg) {
  _spi_cfg = std::move(spi_cfg);
  _rfid_gpio_cfg = std::move(rfid_gpio_cfg);
}

void RfidHandler::set_store_sockets(RfidStoreSockets sockets) {
  _sockets = std::move(sockets);
}

RfidHandler::RfidHandler()
    : _logger(log::LogHandler::instance().get_logger("RfidHandler")),
      _ri_volatile(_sockets.volatile_sock),
      _ri_persistent(_sockets.persistent_sock) {
  _reset_reg_mode();  // the service's first store command
  toolbox::register_fork_guarded(_mirrors_mutex);
  toolbox::register_fork_guarded(_calibration_mutex);
  toolbox::register_fork_guarded(_listeners_mutex);
  (void)mirrors();
  _next_reader_detection = platform::clock().monotonic();
  if (!_spi_cfg || !_spi_cfg->is_object() || !_rfid_gpio_cfg || !_rfid_gpio_cfg->is_object()) {
    throw dcf::RuntimeError("RfidHandler.initialize() was not called: no reader settings");
  }
  const int bus = entry(*_spi_cfg, "bus");
  mfrc522::ReaderOptions options;
  options.bus = bus;
  options.device = entry(*_spi_cfg, "device");
  options.speed = static_cast<uint32_t>(entry(*_spi_cfg, "speed"));
  options.pin_rst = entry(*_rfid_gpio_cfg, "reset");
  options.pin_irq = entry(*_rfid_gpio_cfg, "int");
  options.pin_mode = mfrc522::PinMode::BCM;
  _reader = RfidRC522::open(toolbox::SpiLockManager::get_lock(bus), options);
}

void RfidHandler::_reset_reg_mode() {
  Json window = Json::object();
  window["timeout"] = 0;
  window["tag"] = nullptr;
  _ri_volatile.hset(_reg_mode_key, window);
}

RfidHandler::Mirrors& RfidHandler::mirrors() {
  const pid_t pid = ::getpid();
  std::lock_guard guard(_mirrors_mutex);
  if (!_mirrors || _mirrors->pid != pid) {
    // A forked process follows the settings through its own listener: the parent's mirrors
    // would hold the values of the moment of the fork.
    (void)_mirrors.release();  // the parent's, left alone
    _mirrors = std::make_unique<Mirrors>(Mirrors{
        pid, config::ObservedProperty(config::PtyType::CFG, "RFID", "antenna_gain"),
        config::ObservedProperty(config::PtyType::CFG, "RFID", "antenna_calibration_timeout")});
  }
  return *_mirrors;
}

std::optional<int> RfidHandler::antenna_gain() {
  const Json value = mirrors().antenna_gain.value();
  if (value.is_number_integer()) {
    return value.get<int>();
  }
  return std::nullopt;
}

}  // namespace dcf::rfid
