#include "src/bluetooth/charger_commands.hpp"

#include <ctime>

#include <fmt/format.h>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "config/external_pty/external_pty.hpp"
#include "config/handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "platform/calendar.hpp"
#include "src/bluetooth/clock_range.hpp"
#include "src/config/property_tables.hpp"
#include "system/reboot.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::morlan::bluetooth {
namespace {

using toolbox::Json;

// A number of the live record, 0 when the record lacks it.
double number_or_zero(const Json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end()) {
    return 0.0;
  }
  if (!it->is_number()) {
    throw dcf::TypeError(std::string("the live record's ") + name +
                         " is no number: " + toolbox::py_repr(*it));
  }
  return it->get<double>();
}

// A broken-down time as "%Y-%m-%d %H:%M:%S".
std::string date_text(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The local date and time of an instant given in milliseconds since the epoch, as
// "%Y-%m-%d %H:%M:%S"; the fraction of the second dropped.
std::string local_date_text(int64_t milliseconds) {
  const auto out_of_range = [milliseconds] {
    return dcf::ValueError("year is out of range for the timestamp " +
                           std::to_string(milliseconds));
  };
  const double whole = std::floor(static_cast<double>(milliseconds) / 1000.0);
  if (whole < -6.2e10 || whole > 2.6e11) {
    throw out_of_range();
  }
  ::tzset();  // the zone may have been changed since the last conversion
  std::tm tm{};
  try {
    tm =
        platform::local_fields(std::chrono::sys_seconds(std::chrono::seconds(std::int64_t(whole))));
  } catch (const dcf::OverflowError&) {
    throw out_of_range();  // beyond the system's time type: its zone rules cannot say
  }
  if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
    throw out_of_range();
  }
  return date_text(tm);
}

// The same in UTC, for an instant within the clock's range.
std::string utc_date_text(int64_t milliseconds) {
  return date_text(platform::utc_fields(std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(milliseconds)))));
}

}  // namespace

CurrentChargeStateRequestHandler::CurrentChargeStateRequestHandler()
    : CommandBLE("CurrentChargeStateRequestHandler") {}

BleReply CurrentChargeStateRequestHandler::_execute(const BlePayload& payload) {
  const Json record = _evse_api.get_current_charge_data(payload.connector_id);
  const Json measures = _evse_api.get_measures(payload.connector_id, true, true);
  const auto cp_state = record.find("cp_state");
  Json answer = Json::object();
  answer["seconds"] = static_cast<int64_t>(number_or_zero(record, "elapsed"));
  answer["energy"] = number_or_zero(record, "energy") / 1000.0;
  answer["charge_state"] = cp_state == record.end() ? "0" : toolbox::py_str(*cp_state);
  answer["power"] = measures.at("power");
  return toolbox::dump_json(answer);
}

ReportedListRequestHandler::ReportedListRequestHandler(std::string_view class_name,
                                                       std::span<const std::string_view> names)
    : CommandBLE(class_name), _names(names) {}

BleReply ReportedListRequestHandler::_execute(const BlePayload& payload) {
  dcf::config::ExternalPropertyInterface& epi = dcf::config::ExternalPropertyInterface::instance();
  Json answer = Json::object();
  for (const std::string_view name : _names) {
    if (name == "ocpp_addr" || name == "ocpp_id") {
      // The central system's address and the station's identity there, as the OCPP key store
      // holds them (also while the OCPP client does not run); "null" while it holds no such key.
      const auto text = dcf::ocpp16::OCPPConfigHandler::instance().get_ocpp_configuration_text(
          name == "ocpp_addr" ? "URL" : "ID");
      answer[std::string(name)] = text.value_or("null");
      continue;
    }
    answer[std::string(name)] = epi.get(name, payload.connector_id);
  }
  return toolbox::dump_json(answer);
}

ReportedHomeRequestHandler::ReportedHomeRequestHandler()
    : ReportedListRequestHandler("ReportedHomeRequestHandler", config::BLE_REPORTED_HOME) {}

ReportedConfigRequestHandler::ReportedConfigRequestHandler()
    : ReportedListRequestHandler("ReportedConfigRequestHandler", config::BLE_REPORTED_CONFIG) {}

SetDateTimeHandler::SetDateTimeHandler() : CommandBLE("SetDateTimeHandler") {}

BleReply SetDateTimeHandler::_execute(const BlePayload& payload) {
  // A refusal is logged and answered, so that the app does not take it for a success (None).
  const auto refuse = [&](const std::string& reason) {
    _log.error(reason);
    return dcf::bluetooth::status_record(reason, 400);
  };
  int64_t milliseconds = 0;
  try {
    milliseconds = toolbox::parse_int(payload.value);
  } catch (const dcf::ValueError&) {
    return refuse("Provided unix_timestamp: '" + payload.value + "' is not a number");
  }
  const ClockRange range = clock_range();
  if (milliseconds < range.first_ms || milliseconds > range.last_ms) {
    return refuse("Provided unix_timestamp: '" + payload.value +
                  "' is out of range: the clock is set only from " + utc_date_text(range.first_ms) +
                  " to " + utc_date_text(range.last_ms) + " (UTC), in milliseconds since 1970");
  }
  // Only the text made from the number reaches the command, as one argument.
  const int exit_code =
      _sys_caller.call_args({"sudo", "date", "-s", local_date_text(milliseconds)}).exit_code;
  dcf::system::Reboot::instance().calculate_next_reboot_datetime();
  if (exit_code != 0) {
    _log.error("The clock could not be set: the date command ended with " +
               std::to_string(exit_code));
    return dcf::bluetooth::status_record("The clock could not be set", 500);
  }
  return {};
}

GetWifiStatic::GetWifiStatic() : CommandBLE("GetWifiStatic") {}

BleReply GetWifiStatic::_execute(const BlePayload&) {
  return toolbox::convert_type_to_str(
      dcf::config::ConfigHandler::instance().get_config("BASIC", "wifi_static"));
}

RebootSetHandler::RebootSetHandler() : CommandBLE("RebootSetHandler") {}

BleReply RebootSetHandler::_execute(const BlePayload&) {
  dcf::system::Reboot::instance().schedule_reboot({.reason = "bluetooth"});
  return {};
}

}  // namespace dcf::morlan::bluetooth
