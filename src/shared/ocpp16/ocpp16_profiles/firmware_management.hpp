#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace dcf::ocpp16 {

class ChargePoint;

// The FirmwareManagement profile. Stand-in until the profile lands: the operations that the
// charge point's TriggerMessage table names, doing nothing yet; it answers no request yet.
class FirmwareManagement {
 public:
  explicit FirmwareManagement(ChargePoint& chargepoint) : _cp(chargepoint) {}
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "FirmwareManagement"; }

  boost::asio::awaitable<void> trigger_send_diagnostic_status() { co_return; }
  boost::asio::awaitable<void> trigger_send_firmware_status() { co_return; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
