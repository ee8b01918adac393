#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "changewifi": stores the Wi-Fi network "ssid" and its "password" (null when absent), and, when
// "type" is the text "2" and "apn" is set, the 4G APN; the network manager rebuilds the
// interfaces afterwards. "ssid" is at most 32 bytes, "password" 64 characters, "apn" an APN the
// modem takes; each is checked before anything is stored.
class ChangeWifiMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  ChangeWifiMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "getwifilist": the Wi-Fi networks of a fresh scan, as JSON text ("{}" for none).
class GetWifiListMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  GetWifiListMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
