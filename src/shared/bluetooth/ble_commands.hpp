#pragma once

#include "bluetooth/commandble.hpp"

// The app's commands for the station's RFID cards, its network, its APN, its power schedules
// and its phase map. Every value they touch is held once for the whole station, so none of them
// looks at the addressed connector.
namespace dcf::bluetooth {

// --- RFID cards, through the RFID service ---

// "getrfid": the registered cards as (code, name) pairs, in the registry's listing order.
class GetRfidRequestHandler : public CommandBLE {
 public:
  GetRfidRequestHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "setrfid": registers the next card held to the reader under the payload's name. Blocks until
// a card was registered in the window ({'payload': 'OK', 'status': 200}) or the window passed
// ({'payload': 'User never passed RFID card!', 'status': 400}). Without a name it answers the
// 400 record at once and opens no window; a name the card service refuses is answered at once
// with its refusal as the 400 record's payload.
class SetRFIDRequestHandler : public CommandBLE {
 public:
  SetRFIDRequestHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "addfullrfid": "<name>;<code>" registers the card under that name (or renames it). A value
// without exactly one ";" is a warning and changes nothing; a name or code the card service
// refuses raises its dcf::ValueError.
class AddFullRFIDSetHandler : public CommandBLE {
 public:
  static constexpr char _payload_separator = ';';
  AddFullRFIDSetHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "unsetrfid": removes the card whose code is the payload's value.
class UnsetRFIDSetHandler : public CommandBLE {
 public:
  UnsetRFIDSetHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// --- network, schedules and phase map ---

// "wifilist": the JSON text of a fresh Wi-Fi scan's map of networks.
class WifiListRequestHandler : public CommandBLE {
 public:
  WifiListRequestHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "wifi_info": the JSON text of the run-time record NETWORK wifi_info.
class GetWifiInfoRequestHandler : public CommandBLE {
 public:
  GetWifiInfoRequestHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// The JSON text of one BASIC setting, decoded and written again.
class BasicSettingRequestHandler : public CommandBLE {
 protected:
  BasicSettingRequestHandler(std::string_view class_name, std::string_view pty);
  BleReply _execute(const BlePayload& payload) override;

 private:
  std::string_view _pty;
};

// "powerweekday"
class PowerWeekdayRequestHandler : public BasicSettingRequestHandler {
 public:
  PowerWeekdayRequestHandler();
};

// "powerweekend"
class PowerWeekendRequestHandler : public BasicSettingRequestHandler {
 public:
  PowerWeekendRequestHandler();
};

// "phase_map"
class PhaseMapRequestHandler : public BasicSettingRequestHandler {
 public:
  PhaseMapRequestHandler();
};

// "stadistics_ble_1", "stadistics_ble_2": recognised, not served: always "{}".
class UnhandledRequestHandler : public CommandBLE {
 public:
  UnhandledRequestHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "restartwifi": writes the stored Wi-Fi name and password back, so that the network manager
// applies them again.
class RestartNetworkSetHandler : public CommandBLE {
 public:
  RestartNetworkSetHandler();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

// "set_apn": the "apn" text of the JSON object in the value becomes the manual APN, through the
// network manager's APN rule. Anything else fails and stores nothing.
class SetApn : public CommandBLE {
 public:
  SetApn();

 protected:
  BleReply _execute(const BlePayload& payload) override;
};

}  // namespace dcf::bluetooth
