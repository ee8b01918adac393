#pragma once

#include <optional>

#include "src/authorization/records.hpp"
#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Rest between sessions: announces the idle connector, opens its authorisation request once per
// stay while unlocked, and starts a session when the car shows pilot B, no reboot is running and
// the card has room for the charge's records (ChargeDeliveries::records_kept).
class TIdle : public TBase {
 public:
  static constexpr std::string_view NAME = "TIdle";
  explicit TIdle(const StateArgs& args);

 protected:
  void _do() override;

 private:
  std::optional<authorization::AuthRequest> _auth_req;
  // Whether the live record shows that the connector keeps a charge's records (none before the
  // first pass of the stay).
  std::optional<bool> _records_kept_shown;
};

}  // namespace dcf::evse::tstates
