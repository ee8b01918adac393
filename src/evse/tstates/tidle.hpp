#pragma once

#include <optional>

#include "src/authorization/records.hpp"
#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Rest between sessions: announces the idle connector, opens its authorisation request once per
// stay while unlocked, and starts a session when the car shows pilot B and no reboot is running.
class TIdle : public TBase {
 public:
  static constexpr std::string_view NAME = "TIdle";
  explicit TIdle(const StateArgs& args);

 protected:
  void _do() override;

 private:
  std::optional<authorization::AuthRequest> _auth_req;
};

}  // namespace dcf::evse::tstates
