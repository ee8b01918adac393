// The V2G service configuration: sent once per session, and read back.
#include <algorithm>

#include "src/evse/whitebeet/payload_reader.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::evse::whitebeet {
namespace {

// Whether the text is UTF-8 of at most `most` characters.
bool text_fits(std::string_view text, std::size_t most) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (toolbox::utf8::decode(text, pos) == toolbox::utf8::INVALID) {
      return false;
    }
    ++count;
  }
  return count <= most;
}

void append_counted_text(Bytes& out, const std::string& text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));  // at most 38 x 4 bytes
  out.insert(out.end(), text.begin(), text.end());
}

void append_counted_codes(Bytes& out, const std::vector<int>& codes) {
  out.push_back(static_cast<std::uint8_t>(codes.size()));
  for (const int code : codes) {
    if (code < 0 || code > 0xFF) {
      throw dcf::ValueError("bytes must be in range(0, 256)");
    }
    out.push_back(static_cast<std::uint8_t>(code));
  }
}

std::string utf8_text(ByteView bytes) {
  std::string text(bytes.begin(), bytes.end());
  toolbox::check_utf8(text);
  return text;
}

}  // namespace

void Whitebeet::v2gEvseSetConfiguration(const EvseConfiguration& config) {
  if (!text_fits(config.evse_id_DIN, 32)) {
    throw dcf::ValueError("evse_id_DIN needs to be of type str with maximum length 32");
  }
  if (!text_fits(config.evse_id_ISO, 38)) {
    throw dcf::ValueError("evse_id_ISO needs to be of type str with maximum length 38");
  }
  if (config.protocol.empty() || config.protocol.size() > 2) {
    throw dcf::ValueError("protocol needs to be of type list with length between 1 and 2");
  }
  if (config.payment_method.empty() || config.payment_method.size() > 2) {
    throw dcf::ValueError("payment_method needs to be of type list with length between 1 and 2");
  }
  if (config.energy_transfer_mode.empty() || config.energy_transfer_mode.size() > 6) {
    throw dcf::ValueError(
        "energy_transfer_mode needs to be of type list with length between 1 and 6");
  }
  Bytes payload;
  payload.reserve(7 + config.evse_id_DIN.size() + config.evse_id_ISO.size() + 10);
  append_counted_text(payload, config.evse_id_DIN);
  append_counted_text(payload, config.evse_id_ISO);
  append_counted_codes(payload, config.protocol);
  append_counted_codes(payload, config.payment_method);
  append_counted_codes(payload, config.energy_transfer_mode);
  payload.push_back(config.certificate_installation_support ? 0x01 : 0x00);
  payload.push_back(config.certificate_update_support ? 0x01 : 0x00);
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_configuration, payload);
}

EvseConfigurationReadBack Whitebeet::v2gEvseGetConfiguration() {
  const Frame answer = _sendReceiveAck(v2g_mod_id, v2g_sub_evse_get_configuration, std::nullopt);
  return read_configuration(answer.payload(), answer.payload_len());
}

EvseConfigurationReadBack read_configuration(ByteView payload, std::size_t length) {
  PayloadReader reader(payload, length);
  EvseConfigurationReadBack record;
  const ByteView code = reader.read_view(1);
  record.code.assign(code.begin(), code.end());
  const auto counted = [&] { return reader.read_view(reader.read_int(1)); };
  record.evse_id_din = utf8_text(counted());
  record.evse_id_iso = utf8_text(counted());
  const ByteView protocols = counted();
  record.evse_protocols.assign(protocols.begin(), protocols.end());
  const ByteView payment = counted();
  record.evse_payment_method.assign(payment.begin(), payment.end());
  if (std::find(payment.begin(), payment.end(), 1) != payment.end()) {
    record.evse_certification_installation_support = reader.read_int(1) == 1;
    record.evse_certification_update_support = reader.read_int(1) == 1;
  }
  const ByteView modes = counted();
  record.evse_energy_transfer_mode.assign(modes.begin(), modes.end());
  return record;
}

}  // namespace dcf::evse::whitebeet
