// The Core profile's decision whether an id tag may charge: free mode, then the local list and
// the authorisation cache and/or the central system, as the link and the keys decide. Keys are
// read at each step that needs them and never held.
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ocpp/cancellation.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/coroutine_frames.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/truthy.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::AuthorizationStatus;
using ocpp::v16::EnumValue;

namespace {

using Status = std::optional<EnumValue<AuthorizationStatus>>;

bool is(const Status& status, AuthorizationStatus member) {
  return status && status->text() == ocpp::v16::wire_text(member);
}

// A status that refuses the tag whatever the other store says.
bool refuses(const Status& status) {
  return is(status, AuthorizationStatus::blocked) || is(status, AuthorizationStatus::invalid);
}

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

// Free mode is on only for the value 1 (true counts as 1).
bool free_mode_on(const toolbox::Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return value.is_number() && value.get<double>() == 1;
}

}  // namespace

boost::asio::awaitable<bool> Core::authorize(std::string id_tag) {
  if (free_mode_on(_cp.ocpp_ch->get_ocpp_configuration("OcppFreeMode"))) {
    // Compared as stored texts: a tag of digits only is a tag, not a number.
    std::vector<std::optional<std::string>> free_tags;
    for (std::int64_t conn_id = 1; conn_id <= _cp.num_connectors(); ++conn_id) {
      free_tags.push_back(_cp.ocpp_ch->get_ocpp_configuration_text("OcppFreeModeConnector" +
                                                                   std::to_string(conn_id)));
    }
    for (const std::optional<std::string>& free_tag : free_tags) {
      if (free_tag == id_tag) {
        _log.info("authorize| OcppFreeMode authorized id_tag: " + id_tag);
        co_return true;
      }
    }
  }
  auto deciding = _authorize(id_tag);
  const bool auth_result = co_await std::move(deciding);
  _log.info("authorize| id_tag: " + id_tag + " - auth_result: " + py_bool(auth_result));
  if (!auth_result) {
    _cp.ca.show_invalid_card();
  }
  co_return auth_result;
}

boost::asio::awaitable<bool> Core::_authorize(std::string id_tag) {
  _log.info("_authorize| id_tag: " + id_tag);
  if (!_link_up()) {
    _log.info("_authorize| no connection with CSMS");
    if (!toolbox::truthy(_cp.ocpp_ch->get_ocpp_configuration("LocalAuthorizeOffline"))) {
      co_return false;
    }
    _log.info("_authorize| trying to authorize locally");
    auto local = _local_authorize(id_tag);
    co_return co_await std::move(local);
  }
  if (toolbox::truthy(_cp.ocpp_ch->get_ocpp_configuration("LocalPreAuthorize"))) {
    _log.info("_authorize| trying to authorize locally");
    auto local = _local_authorize(id_tag);
    const bool locally = co_await std::move(local);
    if (locally) {
      co_return true;
    }
  }
  bool accepted = false;
  try {
    auto asking = _csms_authorize(id_tag);
    accepted = co_await std::move(asking);
  } catch (const std::exception& e) {
    if (ocpp::is_cancellation(std::current_exception())) {
      throw;
    }
    _log.exception(std::string("authorize| exception: ") + e.what());
    accepted = false;
  }
  co_return accepted;
}

boost::asio::awaitable<bool> Core::_local_authorize(std::string id_tag) {
  std::optional<bool> local_list_authorized;
  std::optional<bool> cache_authorized;
  if (toolbox::truthy(_cp.ocpp_ch->get_ocpp_configuration("LocalAuthListEnabled"))) {
    auto reading = _local_list_authorize(id_tag);
    const Status status = co_await std::move(reading);
    if (refuses(status)) {
      co_return false;
    }
    local_list_authorized = is(status, AuthorizationStatus::accepted);
    _log.info(std::string("_local_authorize| local_list_authorized: ") +
              py_bool(*local_list_authorized));
  }
  if (toolbox::truthy(_cp.ocpp_ch->get_ocpp_configuration("AuthorizationCacheEnabled"))) {
    auto reading = _local_cache_authorize(id_tag);
    const Status status = co_await std::move(reading);
    if (refuses(status)) {
      co_return false;
    }
    cache_authorized = is(status, AuthorizationStatus::accepted);
    _log.info(std::string("_local_authorize| cache_authorized: ") + py_bool(*cache_authorized));
  }
  co_return local_list_authorized.value_or(false) || cache_authorized.value_or(false);
}

boost::asio::awaitable<std::optional<EnumValue<AuthorizationStatus>>> Core::_local_list_authorize(
    std::string id_tag) {
  co_return _cp.local_auth_list_mgmt->local_list_manager->authorization_status(id_tag);
}

boost::asio::awaitable<std::optional<EnumValue<AuthorizationStatus>>> Core::_local_cache_authorize(
    std::string id_tag) {
  co_return _cp.auth_cache->authorization_status(id_tag);
}

boost::asio::awaitable<bool> Core::_csms_authorize(std::string id_tag) {
  call::AuthorizePayload request(id_tag);
  _log.info("_csms_authorize| payload: " + request.repr());
  auto calling = _cp.message_broker->process_call(request);
  const std::optional<CMSResult> result = co_await std::move(calling);
  _log.info("_csms_authorize| res: " + (result ? result->repr() : std::string("None")));
  if (!result) {
    co_return false;
  }
  if (!result->response) {
    throw dcf::ValueError("the Authorize call got no answer payload (a CallError, or given up)");
  }
  const auto* answer = std::get_if<call_result::AuthorizePayload>(&*result->response);
  if (answer == nullptr) {
    throw dcf::TypeError("the answer to Authorize is no Authorize answer");
  }
  if (answer->id_tag_info.is_null()) {
    co_return false;
  }
  const ocpp::v16::IdTagInfo id_tag_info =
      ocpp::v16::IdTagInfo::from_field_dict(answer->id_tag_info);
  if (toolbox::truthy(_cp.ocpp_ch->get_ocpp_configuration("AuthorizationCacheEnabled"))) {
    _cp.auth_cache->update_cache_item(id_tag, id_tag_info);
  }
  co_return is(id_tag_info.status, AuthorizationStatus::accepted);
}

}  // namespace dcf::ocpp16
