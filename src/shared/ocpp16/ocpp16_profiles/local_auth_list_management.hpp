#pragma once

#include <memory>
#include <string_view>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "ocpp16/ocpp16_profiles/profile.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The LocalAuthListManagement profile: installs the central system's local authorisation list
// (SendLocalList) and reports its version (GetLocalListVersion). It owns the list's store, which
// the Core profile's authorisation reads.
class LocalAuthListManagement : public Profile {
 public:
  static constexpr bool _IS_IMPLEMENTED = true;

  // The list store on the charge point's persistent server.
  explicit LocalAuthListManagement(ChargePoint& chargepoint);
  static bool is_implemented() { return _IS_IMPLEMENTED; }
  static std::string_view get_profile_kw() { return "LocalAuthListManagement"; }
  static ocpp::RouteTable<LocalAuthListManagement> routes();

  // Whether the list holds the tag with the status Accepted now.
  bool is_authorized(std::string_view id_tag) const;

  ocpp::v16::call_result::GetLocalListVersionPayload on_get_local_list_version(
      const ocpp::v16::call::GetLocalListVersionPayload& request);
  // VersionMismatch for a Differential update whose version is not above the stored one; Failed
  // for more than AUTH_MAX_TAGS entries, or a Differential update that would leave more tags;
  // else the update is stored with its version and answered Accepted. A Differential entry
  // without information removes its tag; a Full one is refused, nothing stored.
  ocpp::v16::call_result::SendLocalListPayload on_send_local_list(
      const ocpp::v16::call::SendLocalListPayload& request);

  std::unique_ptr<LocalAuthListHandler> local_list_manager;

 private:
  log::Logger& _log;
  ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
