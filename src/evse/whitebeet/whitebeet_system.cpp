// The system, network configuration and timer commands of the driver.
#include <fmt/format.h>

#include <ctime>
#include <string>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/answer_decoders.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::evse::whitebeet {

std::string Whitebeet::systemGetVersion(const ExchangeOptions& options) {
  _logger.info("Getting firmware version ...");
  const Frame answer =
      _sendReceiveAck(sys_mod_id, sys_sub_get_firmware_version, std::nullopt, options);
  const std::string version = answers::firmware_version(answer);
  _logger.info("Firmware version: " + version);
  return version;
}

void Whitebeet::set_date() {
  const std::tm local = platform::local_fields(
      std::chrono::floor<std::chrono::seconds>(platform::clock().system_now()));
  const int year = local.tm_year + 1900;
  const std::uint8_t payload[] = {0,
                                  static_cast<std::uint8_t>(year >> 8),
                                  static_cast<std::uint8_t>(year & 0xFF),
                                  static_cast<std::uint8_t>(local.tm_mon + 1),
                                  static_cast<std::uint8_t>(local.tm_mday),
                                  static_cast<std::uint8_t>(local.tm_hour),
                                  static_cast<std::uint8_t>(local.tm_min),
                                  static_cast<std::uint8_t>(local.tm_sec)};
  _sendReceiveAck(timer_mod_id, timer_sub_id_set_time, payload);
  _logger.info(fmt::format("Date set to {:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", year,
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec));
}

std::optional<Whitebeet::NetworkNotification> Whitebeet::network_receive_request_silent(
    std::span<const int> sub_id_list) {
  static constexpr int DEFAULT_SUBS[] = {netconf_iface_down, netconf_iface_up,
                                         netconf_echo_received, netconf_ping_failed};
  const std::span<const int> subs = sub_id_list.empty() ? DEFAULT_SUBS : sub_id_list;
  std::optional<Frame> notification = framing.receive_next_frame({.timeout = std::nullopt,
                                                                  .noisy_timeout = false,
                                                                  .filter_mod = {netconf_sub_id},
                                                                  .filter_sub = IdFilter(subs),
                                                                  .filter_req_id = {0xFF}});
  if (!notification) {
    _logger.debug("network_receive_request_silent received no message");
    return std::nullopt;
  }
  const ByteView payload = notification->payload();
  _logger.info(fmt::format("network_receive_request_silent sub_id: {:#x}, payload: ",
                           notification->sub_id()) +
               toolbox::py_repr_bytes(payload));
  return NetworkNotification{notification->sub_id(), Bytes(payload.begin(), payload.end())};
}

void Whitebeet::networkConfigSetPortMirrorState(Number value) {
  _logger.info("Setting port mirror state " + value.text() + " ...");
  if (!value.is_integer() ||
      (std::get<std::int64_t>(value.value()) != 0 && std::get<std::int64_t>(value.value()) != 1)) {
    throw dcf::ValueError("Value needs to be of type int with value 0 or 1");
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(std::get<std::int64_t>(value.value()))};
  _sendReceiveAck(netconf_sub_id, netconf_sub_set_port_mirror_state, payload);
}

std::optional<Bytes> Whitebeet::network_get_interface_state() {
  _logger.info("Getting network interface state ...");
  try {
    const Frame answer =
        _sendReceiveAck(netconf_sub_id, netconf_sub_get_interface_info, std::nullopt);
    const ByteView payload = answer.payload();
    _logger.critical("Network interface state: " + toolbox::py_repr_bytes(payload));
    return Bytes(payload.begin(), payload.end());
  } catch (const comm_module::Warning& e) {
    _logger.error(std::string("Could not get interface state. ") + e.what());
    return std::nullopt;
  }
}

}  // namespace dcf::evse::whitebeet
