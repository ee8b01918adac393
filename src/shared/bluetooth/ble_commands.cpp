#include "bluetooth/ble_commands.hpp"

#include <algorithm>

#include "config/handler.hpp"
#include "network/network.hpp"
#include "rfid/card_entry.hpp"
#include "rfid/handler.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::bluetooth {
namespace {

using toolbox::Json;

Json registration_failed() {
  return status_record("User never passed RFID card!", 400);
}

}  // namespace

GetRfidRequestHandler::GetRfidRequestHandler() : CommandBLE("GetRfidRequestHandler") {}

BleReply GetRfidRequestHandler::_execute(const BlePayload&) {
  TextPairs pairs;
  for (const rfid::RfidTag& tag : rfid::RfidHandler::instance().get_registered_tags()) {
    // A registered card always has a name; a hand-edited entry without one shows it empty.
    pairs.emplace_back(tag.tag_id, tag.tag_name.value_or(""));
  }
  return pairs;
}

SetRFIDRequestHandler::SetRFIDRequestHandler() : CommandBLE("SetRFIDRequestHandler") {}

BleReply SetRFIDRequestHandler::_execute(const BlePayload& payload) {
  // A nameless window could store nothing and would only hold every command (and swallow a
  // card presented to start a charge) for its whole time.
  if (payload.value.empty()) {
    return registration_failed();
  }
  try {
    rfid::RfidHandler::instance().enable_register_mode(payload.value, true);
  } catch (const rfid::RegistrationTimeout&) {
    return registration_failed();
  } catch (const dcf::ValueError& e) {
    // A name the service refuses: no window was opened.
    return status_record(e.what(), 400);
  }
  return status_record("OK", 200);
}

AddFullRFIDSetHandler::AddFullRFIDSetHandler() : CommandBLE("AddFullRFIDSetHandler") {}

BleReply AddFullRFIDSetHandler::_execute(const BlePayload& payload) {
  const std::string& value = payload.value;
  if (std::count(value.begin(), value.end(), _payload_separator) != 1) {
    _log.warning("AddFullRFIDSetHandler| payload incorrect " + toolbox::py_repr(payload.to_json()));
    return {};
  }
  const std::size_t at = value.find(_payload_separator);
  const std::string name = value.substr(0, at);
  const std::string id = value.substr(at + 1);
  // The service refuses a name or id that no card may have.
  rfid::RfidHandler::instance().register_rfid_tag_locally(name, id);
  return {};
}

UnsetRFIDSetHandler::UnsetRFIDSetHandler() : CommandBLE("UnsetRFIDSetHandler") {}

BleReply UnsetRFIDSetHandler::_execute(const BlePayload& payload) {
  rfid::check_card_id(payload.value);
  rfid::RfidHandler::instance().unregister_rfid_tag_locally(payload.value);
  return {};
}

WifiListRequestHandler::WifiListRequestHandler() : CommandBLE("WifiListRequestHandler") {}

BleReply WifiListRequestHandler::_execute(const BlePayload&) {
  return toolbox::dump_json(network::Network::instance().get_dic_ssids());
}

GetWifiInfoRequestHandler::GetWifiInfoRequestHandler() : CommandBLE("GetWifiInfoRequestHandler") {}

BleReply GetWifiInfoRequestHandler::_execute(const BlePayload&) {
  return toolbox::dump_json(
      config::ConfigHandler::instance().get_dynamic_pty("NETWORK", "wifi_info"));
}

BasicSettingRequestHandler::BasicSettingRequestHandler(std::string_view class_name,
                                                       std::string_view pty)
    : CommandBLE(class_name), _pty(pty) {}

BleReply BasicSettingRequestHandler::_execute(const BlePayload&) {
  return toolbox::dump_json(config::ConfigHandler::instance().get_config("BASIC", _pty));
}

PowerWeekdayRequestHandler::PowerWeekdayRequestHandler()
    : BasicSettingRequestHandler("PowerWeekdayRequestHandler", "powerweekday") {}

PowerWeekendRequestHandler::PowerWeekendRequestHandler()
    : BasicSettingRequestHandler("PowerWeekendRequestHandler", "powerweekend") {}

PhaseMapRequestHandler::PhaseMapRequestHandler()
    : BasicSettingRequestHandler("PhaseMapRequestHandler", "phase_map") {}

UnhandledRequestHandler::UnhandledRequestHandler() : CommandBLE("UnhandledRequestHandler") {}

BleReply UnhandledRequestHandler::_execute(const BlePayload&) {
  return std::string("{}");
}

RestartNetworkSetHandler::RestartNetworkSetHandler() : CommandBLE("RestartNetworkSetHandler") {}

BleReply RestartNetworkSetHandler::_execute(const BlePayload&) {
  config::ConfigHandler& ch = config::ConfigHandler::instance();
  network::Network& net = network::Network::instance();
  const Json ssid = ch.get_config("NETWORK", "ssid");
  const Json password = ch.get_config("NETWORK", "wifisecret");
  net.set_new_wifi_config(toolbox::py_str(ssid), toolbox::py_str(password));
  return {};
}

SetApn::SetApn() : CommandBLE("SetApn") {}

BleReply SetApn::_execute(const BlePayload& payload) {
  const Json value = toolbox::convert_str_to_type(payload.value);
  network::Network& net = network::Network::instance();
  if (!value.is_object()) {
    throw dcf::TypeError("the APN setting is no JSON object: " + toolbox::py_repr(value));
  }
  const auto apn = value.find("apn");
  if (apn == value.end()) {
    throw dcf::KeyError("apn");
  }
  // The APN reaches the modem as text only; anything else the APN rule has no form for.
  if (!apn->is_string()) {
    throw dcf::TypeError("the APN is no text: " + toolbox::py_repr(*apn));
  }
  net.set_new_apn_config(apn->get<std::string>());
  return {};
}

}  // namespace dcf::bluetooth
