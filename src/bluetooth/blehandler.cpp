#include "src/bluetooth/blehandler.hpp"

#include "bluetooth/ble_commands.hpp"
#include "config/secret_mask.hpp"
#include "log/log_handler.hpp"
#include "log/mask.hpp"
#include "src/bluetooth/app_properties.hpp"
#include "src/bluetooth/charger_commands.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::bluetooth {
namespace {

using dcf::bluetooth::BlePayload;
using dcf::bluetooth::BleReply;
using dcf::bluetooth::CommandBLE;

template <typename Handler>
void add(CommandTable& table, std::string name) {
  table.emplace_back(std::move(name), std::make_unique<Handler>());
}

CommandBLE* find(const CommandTable& table, std::string_view name) {
  for (const auto& [n, handler] : table) {
    if (n == name) {
      return handler.get();
    }
  }
  return nullptr;
}

// The value as a log line may show it: masked for a password or token property.
std::string shown(std::string_view pty, std::string_view value) {
  return std::string(dcf::config::is_secret_property(pty) ? dcf::log::kSecretMask : value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// In the table order of the app's protocol.
CommandTable make_request_commands() {
  using namespace dcf::bluetooth;
  CommandTable table;
  add<WifiListRequestHandler>(table, "wifilist");
  add<CurrentChargeStateRequestHandler>(table, "current_charge_state");
  add<ReportedHomeRequestHandler>(table, "reportedhome");
  add<ReportedConfigRequestHandler>(table, "reportedconfig");
  add<GetRfidRequestHandler>(table, "getrfid");
  add<SetRFIDRequestHandler>(table, "setrfid");
  add<GetWifiInfoRequestHandler>(table, "wifi_info");
  add<UnhandledRequestHandler>(table, "stadistics_ble_1");
  add<UnhandledRequestHandler>(table, "stadistics_ble_2");
  add<PowerWeekdayRequestHandler>(table, "powerweekday");
  add<PowerWeekendRequestHandler>(table, "powerweekend");
  add<PhaseMapRequestHandler>(table, "phase_map");
  add<SetDateTimeHandler>(table, "datetime");
  add<GetWifiStatic>(table, "wifi_static");
  return table;
}

CommandTable make_set_commands() {
  using namespace dcf::bluetooth;
  CommandTable table;
  add<RestartNetworkSetHandler>(table, "restartwifi");
  add<RebootSetHandler>(table, "reboot");
  add<AddFullRFIDSetHandler>(table, "addfullrfid");
  add<UnsetRFIDSetHandler>(table, "unsetrfid");
  add<SetApn>(table, "set_apn");
  return table;
}

}  // namespace

BLEMethodHandler::BLEMethodHandler()
    : _log(dcf::log::LogHandler::instance().get_logger("BLEMethodHandler")),
      _ch(dcf::config::ConfigHandler::instance()),
      _epi(dcf::config::ExternalPropertyInterface::instance()),
      _ble_request_commands(make_request_commands()),
      _ble_set_commands(make_set_commands()) {}

std::optional<int> BLEMethodHandler::_get_conn_id_by_device_id(std::string_view device_id) {
  const int n_conns = _ch.n_conns().value_or(0);
  for (int conn_id = 0; conn_id < n_conns; ++conn_id) {
    // The stored text itself: a device id made of digits stays text, as the app sends it.
    if (_ch.get_static_text("IOT", "device_id", conn_id) == device_id) {
      return conn_id;
    }
  }
  return std::nullopt;
}

int BLEMethodHandler::connector_of(std::string_view device_id) {
  const std::optional<int> conn_id = _get_conn_id_by_device_id(device_id);
  if (!conn_id) {
    throw dcf::RuntimeError("Could not find device(" + std::string(device_id) + ") connector");
  }
  return *conn_id;
}

BleReply BLEMethodHandler::handle_command_request(std::string_view request,
                                                  std::string_view device_id,
                                                  std::string_view data) {
  _log.info("handle_command_request| request: " + std::string(request) +
            " - device_id: " + std::string(device_id) + " - data: " + shown(request, data));
  const int conn_id = connector_of(device_id);
  CommandBLE* handler = find(_ble_request_commands, request);
  if (handler == nullptr) {
    _log.error("handle_command_request| Unknown command: " + std::string(request));
    return std::string("{}");
  }
  BleReply reply = handler->execute(BlePayload{conn_id, std::string(data)});
  _log.info("handle_command_request| Executing ble request response " +
            dcf::bluetooth::reply_text(reply));
  return reply;
}

void BLEMethodHandler::handle_command_set(std::string_view pty, std::string_view device_id,
                                          std::string_view data) {
  _log.info("handle_command_set| pty: " + std::string(pty) +
            ", device_id: " + std::string(device_id) + ", data: " + shown(pty, data));
  const int conn_id = connector_of(device_id);
  if (CommandBLE* handler = find(_ble_set_commands, pty)) {
    _log.info("Executing ble set command");
    handler->execute(BlePayload{conn_id, std::string(data)});
    return;
  }
  std::string value(data);
  if (pty == "phase_map" || pty == "powerweekend" || pty == "powerweekday") {
    replace_all(value, "l1", "L1");
    replace_all(value, "l2", "L2");
    replace_all(value, "l3", "L3");
  }
  if (!is_app_settable(pty)) {
    _log.error("handle_command_set| Refused to set property " + std::string(pty) +
               ": not one that the app sets");
    return;
  }
  _log.info(std::string(pty) + " not a set command, setting property " + std::string(pty) + " to " +
            shown(pty, value) + " ...");
  try {
    _epi.set(pty, toolbox::Json(value), conn_id);
  } catch (...) {
    _log.exception("Unknown exception setting property. " + dcf::current_error_text());
  }
}

}  // namespace dcf::morlan::bluetooth
