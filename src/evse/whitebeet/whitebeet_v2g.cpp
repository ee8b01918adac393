// The V2G service, session and certificate/receipt/notification/time-out commands.
#include <fmt/format.h>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;

void append_u16(Bytes& out, int value, const char* name) {
  if (value < 0 || value > 0xFFFF) {
    throw dcf::OverflowError(fmt::format("{} {} does not fit 0 to 65535", name, value));
  }
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void append_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Each element as one byte; dcf::ValueError for one outside 0 to 255.
void append_byte_list(Bytes& out, const std::vector<int>& values) {
  for (const int value : values) {
    if (value < 0 || value > 0xFF) {
      throw dcf::ValueError("bytes must be in range(0, 256)");
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
}

// The number of characters of a UTF-8 text; nothing for text that is not UTF-8.
std::optional<std::size_t> characters(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (toolbox::utf8::decode(text, pos) == toolbox::utf8::INVALID) {
      return std::nullopt;
    }
    ++count;
  }
  return count;
}

}  // namespace

// --- V2G service ---

void Whitebeet::v2gSetMode(int mode) {
  _logger.info("Setting V2G module mode " + std::to_string(mode) + " ...");
  if (mode != 0 && mode != 1) {
    throw dcf::ValueError("V2G mode can be either 0 or 1");
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(mode)};
  _sendReceiveAck(v2g_mod_id, v2g_sub_set_mode, payload);
}

int Whitebeet::v2gGetMode() {
  _logger.info("Getting V2G mode ...");
  const Frame answer = _sendReceiveAck(v2g_mod_id, v2g_sub_get_mode, std::nullopt);
  if (answer.payload_len() != 2 || answer.payload().size() != 2) {
    throw Warning("Module returned malformed message with length " +
                  std::to_string(answer.payload_len()));
  }
  const int mode = answer.payload()[1];
  if (mode > 2) {
    throw Warning("Module returned invalid mode " + std::to_string(mode));
  }
  _logger.debug("V2G mode: " + std::to_string(mode));
  return mode;
}

void Whitebeet::v2gStart() {
  _logger.info("Starting V2G module ...");
  _sendReceiveAck(v2g_mod_id, v2g_sub_start, std::nullopt);
}

void Whitebeet::v2gStop() {
  _logger.info("Stopping V2G module...");
  _sendReceiveAck(v2g_mod_id, v2g_sub_stop, std::nullopt);
}

// --- V2G session ---

void Whitebeet::v2gEvseStartListen() {
  _logger.info("V2G evse start listen");
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_start_listen, std::nullopt);
  flags.v2g_started(true);
}

void Whitebeet::v2gEvseSetAuthorizationStatus(bool status) {
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(status ? 0x00 : 0x01)};
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_authorization_status, payload);
}

void Whitebeet::v2gEvseSetCableCheckFinished(bool code) {
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(code ? 0x00 : 0x01)};
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_cable_check_finished, payload);
}

void Whitebeet::v2gEvseStartCharging() {
  _logger.info("V2G evse start charging ...");
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_start_charging, std::nullopt);
}

void Whitebeet::v2gEvseStopCharging() {
  _logger.info("V2G evse stop charging ...");
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_stop_charging, std::nullopt);
}

void Whitebeet::v2gEvseStopListen() {
  _logger.info("V2G evse stop listen ...");
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_stop_listen, std::nullopt);
  flags.v2g_started(false);
}

// --- certificate, metering receipt, notification, time-out ---

void Whitebeet::v2gEvseSetCertificateInstallationAndUpdateResponse(
    const CertificateResponse& response) {
  if (response.status < 0 || response.status > 2) {
    throw dcf::ValueError("status needs to be of type int with range 0 to 2");
  }
  if (response.exi_response.size() > 6000) {
    throw dcf::ValueError("exi_response needs to be of type list with length <= 6000");
  }
  Bytes payload;
  payload.reserve(1 + response.exi_response.size());
  payload.push_back(static_cast<std::uint8_t>(response.status));
  append_byte_list(payload, response.exi_response);
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_cable_certificate_installation_and_update_response,
                  payload);
}

void Whitebeet::v2gEvseSetMeterReceiptRequest(const MeterReceipt& receipt) {
  const std::optional<std::size_t> id_length = characters(receipt.meter_id);
  if (!id_length || *id_length > 32) {
    throw dcf::ValueError("meter_id needs to be of type str with length <= 32");
  }
  if (receipt.meter_reading_signature && receipt.meter_reading_signature->size() > 64) {
    throw dcf::ValueError("meter_reading_signature needs to be of type list with length <= 64");
  }
  if (receipt.meter_status && (*receipt.meter_status < 0 || *receipt.meter_status > 0xFFFF)) {
    throw dcf::ValueError("meter_status needs to be of type list with length <= 65536");
  }
  Bytes payload(receipt.meter_id.begin(), receipt.meter_id.end());
  payload.push_back(receipt.meter_reading ? 0x01 : 0x00);
  if (receipt.meter_reading) {
    append_u64(payload, *receipt.meter_reading);
  }
  if (receipt.meter_reading_signature) {
    payload.push_back(static_cast<std::uint8_t>(receipt.meter_reading_signature->size()));
    append_byte_list(payload, *receipt.meter_reading_signature);
  } else {
    payload.push_back(0x00);
  }
  if (receipt.meter_status) {
    // One 16-bit status: a list of one element, its count first.
    payload.push_back(0x01);
    append_u16(payload, *receipt.meter_status, "meter_status");
  } else {
    payload.push_back(0x00);
  }
  payload.push_back(receipt.meter_timestamp ? 0x01 : 0x00);
  if (receipt.meter_timestamp) {
    append_u64(payload, *receipt.meter_timestamp);
  }
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_meter_receipt, payload);
}

void Whitebeet::v2gEvseSendNotification(bool renegotiation, int timeout) {
  Bytes payload{static_cast<std::uint8_t>(renegotiation ? 0x01 : 0x00)};
  append_u16(payload, timeout, "timeout");
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_send_notification, payload);
}

void Whitebeet::v2gEvseSetSessionParameterTimeout(int timeoutMs) {
  Bytes payload;
  append_u16(payload, timeoutMs, "timeoutMs");
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_session_parameter_timeout, payload);
}

}  // namespace dcf::evse::whitebeet
