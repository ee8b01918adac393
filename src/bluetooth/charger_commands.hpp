#pragma once

#include <span>
#include <string_view>

#include "bluetooth/commandble.hpp"
#include "src/evse/api/evse_api.hpp"

// The app's requests for the charger's own data, its clock and a reboot.
namespace dcf::morlan::bluetooth {

using dcf::bluetooth::BlePayload;
using dcf::bluetooth::BleReply;
using dcf::bluetooth::CommandBLE;

// "current_charge_state": {"seconds", "energy" (kWh), "charge_state", "power" (kW)} of the
// connector, from its live charge record and its meter.
class CurrentChargeStateRequestHandler : public CommandBLE {
 public:
  CurrentChargeStateRequestHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;

 private:
  dcf::evse::api::EvseApi _evse_api;
};

// The JSON text of one screen's properties, each read through the external-property interface as
// text; one failed read fails the request.
class ReportedListRequestHandler : public CommandBLE {
 protected:
  ReportedListRequestHandler(std::string_view class_name, std::span<const std::string_view> names);
  BleReply _execute(const BlePayload& payload) override;

 private:
  std::span<const std::string_view> _names;
};

// "reportedhome": the properties of the app's home screen.
class ReportedHomeRequestHandler : public ReportedListRequestHandler {
 public:
  ReportedHomeRequestHandler();
};

// "reportedconfig": the properties of the app's configuration screen.
class ReportedConfigRequestHandler : public ReportedListRequestHandler {
 public:
  ReportedConfigRequestHandler();
};

// "datetime": sets the system clock from milliseconds since the epoch, then plans the daily
// reboot again; answers nothing. A value that is no integer, or an instant outside clock_range(),
// is logged, changes nothing and is answered {"payload": <the reason>, "status": 400}; a clock
// that the system's command did not set, {"payload": "The clock could not be set", "status":
// 500}.
class SetDateTimeHandler : public CommandBLE {
 public:
  SetDateTimeHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "wifi_static": the JSON text of the static Wi-Fi address settings.
class GetWifiStatic : public CommandBLE {
 public:
  GetWifiStatic();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "reboot": asks for a reboot with the reason "bluetooth", after the reboot checks.
class RebootSetHandler : public CommandBLE {
 public:
  RebootSetHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

}  // namespace dcf::morlan::bluetooth
