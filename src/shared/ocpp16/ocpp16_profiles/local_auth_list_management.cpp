#include "ocpp16/ocpp16_profiles/local_auth_list_management.hpp"

#include <string>
#include <vector>

#include "ocpp16/charge_point.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::Action;

// The entry as a record; an entry without information (a removal in a Differential update)
// gives one without.
AuthorizationData authorization_data(const toolbox::Json& entry) {
  if (entry.is_object() && !entry.contains("id_tag_info")) {
    toolbox::Json completed = entry;
    completed["id_tag_info"] = nullptr;
    return AuthorizationData::from_field_dict(completed);
  }
  return AuthorizationData::from_field_dict(entry);
}

}  // namespace

LocalAuthListManagement::LocalAuthListManagement(ChargePoint& chargepoint)
    : local_list_manager(std::make_unique<LocalAuthListHandler>(chargepoint.rdis_sock)),
      _log(log::get_logger("OCPP_LocalAuthListManagement")),
      _cp(chargepoint) {}

ocpp::RouteTable<LocalAuthListManagement> LocalAuthListManagement::routes() {
  ocpp::RouteTable<LocalAuthListManagement> table;
  table.on(Action::GetLocalListVersion, &LocalAuthListManagement::on_get_local_list_version);
  table.on(Action::SendLocalList, &LocalAuthListManagement::on_send_local_list);
  return table;
}

bool LocalAuthListManagement::is_authorized(std::string_view id_tag) const {
  return local_list_manager->is_authorized(id_tag);
}

call_result::GetLocalListVersionPayload LocalAuthListManagement::on_get_local_list_version(
    const call::GetLocalListVersionPayload& /*request*/) {
  const std::int64_t version = local_list_manager->version();
  _log.info("on_get_local_list_version| version: " + std::to_string(version));
  return call_result::GetLocalListVersionPayload(version);
}

call_result::SendLocalListPayload LocalAuthListManagement::on_send_local_list(
    const call::SendLocalListPayload& request) {
  const std::string version_text = std::to_string(request.list_version);
  const std::string update_type(request.update_type.text());
  if (_log.is_enabled_for(log::INFO)) {  // the text of every entry is long
    _log.info("on_send_local_list| list_version: " + version_text +
              " - update_type: " + update_type +
              " - local_authorization_list: " + toolbox::py_str(request.local_authorization_list));
  }
  std::vector<AuthorizationData> entries;
  for (const toolbox::Json& entry : request.local_authorization_list) {
    entries.push_back(authorization_data(entry));
  }
  if (request.update_type == UpdateType::differential) {
    const std::int64_t current = local_list_manager->version();
    if (request.list_version <= current) {
      _log.error("on_send_local_list| list version " + version_text +
                 " is lower than current version " + std::to_string(current) + ".");
      return call_result::SendLocalListPayload(UpdateStatus::version_mismatch);
    }
  }
  if (static_cast<std::int64_t>(entries.size()) > LocalAuthListHandler::max_size()) {
    _log.error("on_send_local_list| list contains more items than max_items");
    return call_result::SendLocalListPayload(UpdateStatus::failed);
  }
  const UpdateStatus status =
      local_list_manager->set_local_list(request.list_version, entries, request.update_type);
  if (status == UpdateStatus::accepted) {
    _log.info("on_send_local_list| list updated with: list_version: " + version_text +
              " - update_type: " + update_type);
  }
  return call_result::SendLocalListPayload(status);
}

}  // namespace dcf::ocpp16
