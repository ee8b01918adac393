#include "network/mobile/mobileutils.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "log/log_handler.hpp"
#include "network/mobile/a7672e/a7672e.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/exceptions.hpp"
#include "network/mobile/modem_roots.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/retry.hpp"

namespace dcf::network::mobile {
namespace {

std::mutex g_interface_mutex;  // guards g_interface_name
std::optional<std::string> g_interface_name;

// _wait_for_interface_creation: for at most 30 s, 1 s apart.
const toolbox::RetryPolicy INTERFACE_WAIT{toolbox::stop_after_delay(30), 1.0, pause};

std::string logger_of_valid_interface() {
  const std::optional<std::string> name = MobileUtils::network_interface();
  if (!name) {
    throw dcf::RuntimeError("Network interface 'None' is not valid");
  }
  return "MobileUtils";
}

// The names of the network interfaces, as the kernel lists them under <sys>/class/net.
bool interface_exists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(modem_roots().sys) / "class" / "net" / name,
                                 ec);
}

template <class T>
std::shared_ptr<const T> held(const T& value) {
  return std::make_shared<const T>(value);
}

}  // namespace

void MobileUtils::set_network_interface(std::optional<std::string> network_interface) {
  std::lock_guard lock(g_interface_mutex);
  g_interface_name = std::move(network_interface);
}

std::optional<std::string> MobileUtils::network_interface() {
  std::lock_guard lock(g_interface_mutex);
  return g_interface_name;
}

MobileUtils::MobileUtils()
    : _logger(log::LogHandler::instance().get_logger(logger_of_valid_interface())),
      _ch(config::ConfigHandler::instance()),
      _last_obtained_signal_state(held(toolbox::Json::object())),
      _4g_module(std::make_unique<a7672e::A7672E>()) {
  ATBaseCommand::set_device_initialized_event(&_device_initialized);
}

void MobileUtils::boot_module() {
  _logger.info("Booting 4G module ...");
  _4g_module->boot();
  _wait_for_interface_creation();
  _device_initialized.set();
}

void MobileUtils::_wait_for_interface_creation() {
  toolbox::retry(_logger, "_wait_for_interface_creation", INTERFACE_WAIT, [this] {
    const std::string name = network_interface().value_or("None");
    if (!interface_exists(name)) {
      throw dcf::TimeoutError(name + " interface has not been created");
    }
    _logger.info(name + " interface created successfully");
  });
}

void MobileUtils::finish_sim_step(const std::optional<std::string>& iccid) {
  _setup_requires_modem_reset = true;
  _ch.set_dynamic_pty("NETWORK", "iccid", iccid ? toolbox::Json(*iccid) : toolbox::Json());
}

void MobileUtils::setup() {
  _logger.info("Setting up ...");
  _device_initialized.wait();
  _ch.set_dynamic_pty("NETWORK", "apn", "");
  std::optional<std::string> iccid;
  if (_sim_retry_at) {
    // The set-up that follows a failed SIM step waits out the pause first, unless a setting
    // change ends it.
    const double left = *_sim_retry_at - platform::clock().monotonic();
    if (left > 0) {
      {
        std::lock_guard lock(_sim_pause_mutex);
        _sim_pause_end.clear();
        _in_sim_pause = true;
      }
      struct PauseEnd {
        MobileUtils& owner;
        ~PauseEnd() {
          std::lock_guard lock(owner._sim_pause_mutex);
          owner._in_sim_pause = false;
        }
      } pause_end{*this};
      if (_sim_pause_end.pause_until_set(left)) {
        _logger.info("A setting change ends the pause: the SIM is read now");
      }
    }
  }
  try {
    if (!_4g_module->sim_ready()) {
      _logger.warning("SIM is not ready. Skipping 4G configuration ...");
      _sim_retry_at.reset();
      _sim_retry_pause = SIM_RETRY_FIRST_S;
      finish_sim_step(iccid);
      return;
    }
    if (_setup_requires_modem_reset) {
      _4g_module->reset_modem();
    }
    const std::string full = _4g_module->get_iccid();
    iccid = full.empty() ? full : full.substr(0, full.size() - 1);
  } catch (const std::exception& e) {
    if (const auto* not_ready = dynamic_cast<const SimNotReady*>(&e)) {
      // A SIM state the modem told: no fault of the station, no trace.
      _logger.error("4G setup stopped: the SIM card is not ready (" + not_ready->state() + ": " +
                    sim_state_text(not_ready->state()) + ")");
    } else {
      _logger.exception(std::string("Unknown exception during 4G setup. ") + e.what());
    }
    const std::optional<std::string> state = sim_state();
    _logger.warning("The SIM is read again in " +
                    std::to_string(static_cast<int64_t>(_sim_retry_pause)) + " seconds" +
                    (state ? " (SIM: " + sim_state_text(*state) + ")" : std::string()));
    _sim_retry_at = platform::clock().monotonic() + _sim_retry_pause;
    _sim_retry_pause = std::min(_sim_retry_pause * 2, SIM_RETRY_LAST_S);
    finish_sim_step(iccid);
    throw;
  }
  _sim_retry_at.reset();
  _sim_retry_pause = SIM_RETRY_FIRST_S;
  finish_sim_step(iccid);
  try {
    _4g_module->configure_apn();
  } catch (...) {
    _ch.set_dynamic_pty("NETWORK", "apn", "");
    throw;
  }
  std::optional<std::string> active;
  try {
    active = _4g_module->get_active_apn();
  } catch (const std::exception& e) {
    _logger.exception(std::string("Unexpected exception getting active apn. ") + e.what());
  }
  _ch.set_dynamic_pty("NETWORK", "apn", active ? *active : std::string());
}

std::optional<std::string> MobileUtils::imei() {
  if (const auto value = _cached_imei.load(); value && !value->empty()) {
    return *value;
  }
  // Readers are status pages: a modem that has not booted (yet, or ever) cannot be asked, and
  // waiting for it would hold the page past the command API's time-out.
  if (!_device_initialized.is_set()) {
    return std::nullopt;
  }
  std::optional<std::string> answer;
  try {
    answer = _4g_module->get_imei();
  } catch (const ATCommandException&) {
    return std::nullopt;
  }
  if (answer) {
    _cached_imei.store(held(*answer));
  }
  return answer;
}

std::optional<std::string> MobileUtils::iccid() {
  if (const auto value = _cached_iccid.load(); value && !value->empty()) {
    return *value;
  }
  std::string answer;
  try {
    answer = _4g_module->get_iccid();
  } catch (const ATCommandException&) {
    return std::nullopt;
  }
  _cached_iccid.store(held(answer));
  return answer;
}

bool MobileUtils::end_sim_pause() {
  std::lock_guard lock(_sim_pause_mutex);
  if (!_in_sim_pause) {
    return false;
  }
  _sim_pause_end.set();
  return true;
}

void MobileUtils::set_before_modem_reset(std::function<void()> hook) {
  _4g_module->set_before_reset(std::move(hook));
}

std::optional<std::string> MobileUtils::sim_state() const {
  return _4g_module->sim_state();
}

std::string MobileUtils::sim_state_text(const std::string& state) {
  if (state == "NO SIM") {
    return "SIM is not present";
  }
  for (const auto& [key, text] : a7672e::PINCommand::_messages) {
    if (key == state) {
      return std::string(text);
    }
  }
  return state;
}

toolbox::Json MobileUtils::signal_state() const {
  return *_last_obtained_signal_state.load();
}

toolbox::Json MobileUtils::query_signal_quality() {
  try {
    const toolbox::Json state = _4g_module->query_signal_quality();
    _last_obtained_signal_state.store(held(state));
    return state;
  } catch (const ATCommandException& e) {
    _logger.error(std::string("Could not query signal quality. ") + e.what());
    _last_obtained_signal_state.store(held(toolbox::Json::object()));
    return toolbox::Json::object();
  }
}

}  // namespace dcf::network::mobile
