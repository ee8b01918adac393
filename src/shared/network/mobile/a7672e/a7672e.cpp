#include "network/mobile/a7672e/a7672e.hpp"

#include <algorithm>

#include "network/mobile/a7672e/basic_commands.hpp"
#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/a7672e/policies.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "network/mobile/exceptions.hpp"
#include "network/mobile/layer_stop.hpp"
#include "network/mobile/modem_roots.hpp"
#include "platform/clock.hpp"
#include "platform/serial/port_list.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

constexpr std::string_view AT_PORT_DESCRIPTION = "Mobile AT Interface";

// A number as the caller gave it ("30", "0.5").
std::string seconds_text(double seconds) {
  return seconds == static_cast<double>(static_cast<long long>(seconds))
             ? std::to_string(static_cast<long long>(seconds))
             : toolbox::format_float(seconds);
}

// The value as a text of its own: 155 for a number, the text itself for a text.
std::string plain(const Json& value) {
  return toolbox::py_str(value);
}

int64_t integer_entry(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) {
    throw dcf::KeyError(key);
  }
  const Json& value = map[key];
  if (!value.is_number_integer()) {
    throw dcf::TypeError(std::string(key) + " must be an integer, not " + toolbox::py_repr(value));
  }
  return value.get<int64_t>();
}

// Whether a setting equals the integer 0 as a number does (0, 0.0, false), not as text.
bool equals_zero(const Json& value) {
  if (value.is_boolean()) {
    return !value.get<bool>();
  }
  return value.is_number() && value.get<double>() == 0.0;
}

}  // namespace

A7672E::A7672E() : MobileController("A7672E") {
  _cpup_4g_dc_on_pin = read_pin("cpup_4g_dc_on_pin");
  _cpup_4g_power_on_pin = read_pin("cpup_4g_power_on_pin");
  _cpup_4g_reset_pin = read_pin("cpup_4g_reset_pin");
  _cpup_4g_boot_pin = read_pin("cpup_4g_boot_pin");
  _cpup_4g_status_pin = read_pin("cpup_4g_status_pin");
  _print_pinout();
  _setup_gpio();
  ATBaseCommand::set_port_recovery(this, [this] { _recover_port(); });
}

A7672E::~A7672E() {
  ATBaseCommand::clear_port_recovery(this);
}

int A7672E::read_pin(const char* pty) {
  const Json value = _ch.get_static_config("INTERNAL", pty);
  if (!value.is_number_integer()) {
    throw dcf::TypeError(std::string("INTERNAL ") + pty +
                         " is no pin number: " + toolbox::py_repr(value));
  }
  return value.get<int>();
}

void A7672E::_print_pinout() {
  _logger.debug("Pinout - cpup_4g_dc_on_pin: " + std::to_string(_cpup_4g_dc_on_pin) +
                ", cpup_4g_power_on_pin: " + std::to_string(_cpup_4g_power_on_pin) +
                ", cpup_4g_reset_pin: " + std::to_string(_cpup_4g_reset_pin) +
                ", cpup_4g_boot_pin: " + std::to_string(_cpup_4g_boot_pin) +
                ", cpup_4g_status_pin: " + std::to_string(_cpup_4g_status_pin));
}

void A7672E::_setup_gpio() {
  // Broadcom numbers are the lines' offsets; the levels are those a power-on leaves.
  _dc_on = platform::request_output(_cpup_4g_dc_on_pin, true);
  _power_on = platform::request_output(_cpup_4g_power_on_pin, false);
  _reset = platform::request_output(_cpup_4g_reset_pin, false);
  _boot = platform::request_output(_cpup_4g_boot_pin, true);
  _status = platform::request_input(_cpup_4g_status_pin, platform::GpioPull::none);
}

void A7672E::_turn_on() {
  _logger.info("Turning on module");
  _dc_on->write(false);
  pause(1);
  _reset->write(false);
  _power_on->write(false);
  _boot->write(true);
  pause(2);
  _dc_on->write(true);
  pause(5);
  _power_on->write(true);
  pause(0.1);
  _power_on->write(false);
}

void A7672E::_turn_off() {
  // The status line falls within seconds of the long press; a line that never falls would hold
  // the boot for ever, so the wait is bounded and the supply is cut anyway.
  constexpr double FALL_BOUND_S = 10.0;
  constexpr double FALL_POLL_S = 0.2;
  _logger.info("Turning off module");
  _boot->write(true);
  pause(1);
  _reset->write(false);
  _power_on->write(false);
  pause(2);
  _power_on->write(true);
  pause(3);
  _power_on->write(false);
  pause(2);
  platform::Clock& clock = platform::clock();
  const double deadline = clock.monotonic() + FALL_BOUND_S;
  while (_status->read()) {
    if (clock.monotonic() >= deadline) {
      _logger.warning("Status pin still 1 after " + seconds_text(FALL_BOUND_S) +
                      " seconds. Cutting the supply anyway");
      break;
    }
    pause(FALL_POLL_S);
  }
  _dc_on->write(false);
  _logger.info("Module is down");
}

void A7672E::_wait_gpio_status_pin(double timeout) {
  constexpr double POLL_S = 0.5;
  _logger.info("check_gpio_status_pin| Waiting for cpup_4g_status_pin");
  platform::Clock& clock = platform::clock();
  const double deadline = clock.monotonic() + timeout;
  while (clock.monotonic() < deadline) {
    if (_status->read()) {
      _logger.info("check_gpio_status_pin| raised cpup_4g_status_pin");
      return;
    }
    pause(POLL_S);
  }
  throw dcf::TimeoutError("Status pin not set to 1 after " + seconds_text(timeout) + " seconds");
}

void A7672E::boot() {
  _logger.info("Initializing module ...");
  _turn_off();
  pause(1);
  _turn_on();
  _post_reset_routine();
  _logger.info("Module initialized");
}

void A7672E::_post_reset_routine() {
  _logger.debug("_post_reset_routine| Start");
  pause(1);
  _wait_gpio_status_pin(30);
  _detect_device();
  pause(1);
  _wake_at_interface(policies::BOOT_COMMAND);
  _ip_setup();
  _logger.debug("_post_reset_routine| End");
}

void A7672E::_wake_at_interface(const policies::CommandCall& call) {
  EndOfLine end_of_line;
  for (int i = 0; i < 3; ++i) {
    end_of_line.execute(policies::END_OF_LINE.options, policies::END_OF_LINE.retry);
  }
  ATCommand().execute(call.options, call.retry);
  CMEECommand().execute({1}, call.options, call.retry);
}

void A7672E::detect_once() {
  std::vector<std::string> paths;
  for (const platform::SerialPortInfo& port : platform::list_serial_ports(modem_roots())) {
    if (port.description.find(AT_PORT_DESCRIPTION) != std::string::npos) {
      paths.push_back(port.device);
    }
  }
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) {
    throw dcf::RuntimeError("We couldn't detect device.");
  }
  _logger.info("Found device " + paths.front());
  ATBaseCommand::set_device(paths.front());
}

void A7672E::_detect_device() {
  toolbox::retry(_logger, "_detect_device", policies::DETECT_DEVICE, [this] { detect_once(); });
}

void A7672E::_recover_port() {
  const double since = ATBaseCommand::port_lost_since();
  const double left = std::clamp(policies::PORT_RETURN_S - (platform::clock().monotonic() - since),
                                 0.0, policies::PORT_SEARCH_S);
  toolbox::retry(
      _logger, "_detect_device",
      toolbox::RetryPolicy{toolbox::stop_after_delay(left), policies::DETECT_DEVICE.wait, pause},
      [this] { detect_once(); });
  try {
    _wake_at_interface(policies::PORT_WAKE);
  } catch (...) {
    ATBaseCommand::mark_port_lost("the modem does not answer on it");
    throw;
  }
}

void A7672E::_ip_setup() {
  UsbNetIpParams params;
  if (equals_zero(_ch.get_config("NETWORK", "usbnet_ip_mode"))) {
    const Json mobile_ip = _ch.get_config("NETWORK", "mobile_ip");
    params.net_addr = integer_entry(mobile_ip, "net_addr");
    params.dhcp_start = integer_entry(mobile_ip, "dhcp_start");
    _logger.info("Setting up USB network in DHCP/Private IP mode. Network address: 192.168." +
                 plain(mobile_ip["net_addr"]) + ", start: " + plain(mobile_ip["dhcp_start"]) +
                 " ...");
    params.mode = 0;
  } else {
    _logger.info(
        "Setting up USB network in Public IP mode. IP will be assigned automatically by the "
        "network.");
    params.mode = 1;
  }
  USBNETIPCommand().execute(params, policies::BOOT_COMMAND.options, policies::BOOT_COMMAND.retry);
}

Json A7672E::query_signal_quality() {
  _logger.info("Getting signal quality ...");
  return CSQCommand().execute(policies::QUERY.options, policies::QUERY.retry);
}

std::optional<std::string> A7672E::get_imei() {
  const Json identification = ATICommand().execute(policies::QUERY.options, policies::QUERY.retry);
  if (!identification.contains("IMEI")) {
    return std::nullopt;
  }
  return identification["IMEI"].get<std::string>();
}

std::string A7672E::get_iccid() {
  return ICCIDCommand().execute(policies::QUERY.options, policies::QUERY.retry);
}

std::optional<std::string> A7672E::sim_state() const {
  std::lock_guard lock(_sim_mutex);
  return _sim_state;
}

bool A7672E::sim_ready() {
  Json state;
  try {
    state = PINCommand().execute(policies::SIM_STATE.options, policies::SIM_STATE.retry);
  } catch (const ATCommandException& e) {
    if (std::string_view(e.what()) != "Unknown error") {
      throw;
    }
    // A modem that restarted by itself answers a bare ERROR: numeric reports again, one more
    // read.
    CMEECommand().execute({1}, policies::QUERY.options, policies::QUERY.retry);
    state = PINCommand().execute(policies::SIM_STATE.options, policies::SIM_STATE.retry);
  }
  {
    std::lock_guard lock(_sim_mutex);
    _sim_state =
        state.is_object() && !state.empty() ? std::optional(state.begin().key()) : std::nullopt;
  }
  if (state.contains("READY")) {
    return true;
  }
  if (state.contains("NO SIM")) {
    return false;
  }
  if (state.is_object() && !state.empty()) {
    throw SimNotReady(state.begin().key());
  }
  throw dcf::RuntimeError("SIM card status is unknown");
}

void A7672E::reset_modem() {
  before_reset();
  _logger.warning("Resetting modem ...");
  ResetModemCommand().execute(policies::RESET.options, policies::RESET.retry);
  _post_reset_routine();
}

}  // namespace dcf::network::mobile::a7672e
