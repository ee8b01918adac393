/*
 * Sets up and tears down the Core profile and answers those requests of the central system that
 * concern reset, availability, configuration, cache and vendor data. Requests arrive through the
 * table from routes(), and the handlers pass the work to the charger adapter, the key store, the
 * transaction cache or the authorisation cache, then turn the outcome into the answer. Card reads
 * take another path: the adapter's callback reaches the profile through a shared target that the
 * destructor empties. configure() has to run before the key store has a meter-values manager to
 * work with.
 */
#include "ocpp16/ocpp16_profiles/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

#include "ocpp/cancellation.hpp"
#include "ocpp/frame_redaction.hpp"
#include "ocpp16/charge_point.hpp"
#include "system/reboot.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::Action;
using ocpp::v16::AvailabilityStatus;
using ocpp::v16::AvailabilityType;
using ocpp::v16::ClearCacheStatus;
using ocpp::v16::DataTransferStatus;
using ocpp::v16::Reason;
using ocpp::v16::ResetStatus;
using ocpp::v16::ResetType;

namespace {

// The reboot a Reset requests.
constexpr std::string_view RESET_REBOOT_REASON = "ocpp_cs";

std::string text_or_none(const std::optional<std::string>& text) {
  return text ? *text : "None";
}

}  // namespace

// The callback is registered last: a card read may arrive as soon as the adapter holds it, and by
// then the target must point here and the status manager must exist.
Core::Core(ChargePoint& chargepoint) : _log(log::get_logger("OCPP_Core")), _cp(chargepoint) {
  _rfid_target->core = this;
  connector_status_manager = std::make_unique<ConnectorStatusManager>(chargepoint);
  set_rfid_read_callback();
}

// The waiting entries are released before the card-read target is locked. A read in progress holds
// that mutex and may itself be waiting for its operation on the loop, so the opposite order could
// block here for ever.
Core::~Core() {
  {
    // Set under the mutex, so that an entry between its check and its wait cannot miss the
    // notification.
    std::lock_guard lock(_hand_overs->mutex);
    _hand_overs->closed = true;
  }
  _hand_overs->changed.notify_all();
  std::lock_guard lock(_rfid_target->mutex);
  _rfid_target->core = nullptr;
}

ocpp::RouteTable<Core> Core::routes() {
  ocpp::RouteTable<Core> table;
  table.on(Action::Reset, &Core::on_reset);
  table.on(Action::GetConfiguration, &Core::on_get_configuration);
  table.on(Action::ChangeConfiguration, &Core::on_change_configuration);
  table.on(Action::ChangeAvailability, &Core::on_change_availability);
  table.on(Action::ClearCache, &Core::on_clear_cache);
  table.on(Action::DataTransfer, &Core::on_data_transfer);
  table.on(Action::UnlockConnector, &Core::on_unlock_connector);
  table.on(Action::RemoteStopTransaction, &Core::on_remote_stop_transaction);
  table.on(Action::RemoteStartTransaction, &Core::on_remote_start_transaction);
  return table;
}

void Core::configure() {
  meter_values_manager = std::make_unique<MeterValuesManager>(_cp);
  // The key store gets a plain pointer; this profile keeps the ownership.
  _cp.ocpp_ch->set_meter_values_manager(meter_values_manager.get());
}

void Core::set_rfid_read_callback() {
  // The callback holds a share of the target instead of `this`: once the profile is gone it still
  // finds a live mutex and a null core, and drops the read.
  _cp.ca.set_rfid_read_cb([target = _rfid_target](const toolbox::Json& msg) {
    std::lock_guard lock(target->mutex);
    if (target->core != nullptr) {
      target->core->local_rfid_read(msg);
    }
  });
}

call_result::ResetPayload Core::on_reset(const call::ResetPayload& request) {
  _log.info("on_reset| type: " + std::string(request.type.text()));
  // Any type other than Soft is handled as a hard reset.
  const bool soft = request.type == ResetType::soft;
  // Everything is read before anything changes, so a failing read changes nothing. Either type
  // stops the charges at once: a hard reset's reboot may come only at the next reboot check.
  std::vector<std::string> id_tags;
  // Connector ids start at 1 and the vector at 0, so the tag of connector 2 is at index 1. An
  // empty tag stands for a connector without a cached transaction.
  for (std::int64_t conn_id = 1; conn_id <= _cp.num_connectors(); ++conn_id) {
    id_tags.push_back(_cp.tc->get_transaction_id_tag(conn_id).value_or(""));
  }
  // Marked before the stops: whatever closes a cached transaction, the stops below or the
  // recovery after the reboot, reports the reset's reason.
  _cp.tc->prepare_for_hard_reset(soft ? Reason::soft_reset : Reason::hard_reset);
  std::vector<std::int64_t> open;
  for (std::size_t i = 0; i < id_tags.size(); ++i) {
    const auto conn_id = static_cast<std::int64_t>(i + 1);
    // Set before the stop, so that status changes the stop causes already find the notifications
    // disabled. Connectors with an empty tag are silenced and told to stop as well; they are just
    // not listed as open.
    connector_status_manager->status_notification_disabled[conn_id].set();
    _cp.ca.stop_transaction(conn_id, id_tags[i]);
    if (!id_tags[i].empty()) {
      open.push_back(conn_id);
    }
  }
  if (open.empty() || !_link_up()) {
    // Offline the stops are queued at the program's end, or by the recovery after the reboot.
    _schedule_reset_reboot();
  } else {
    // After this answer: the StopTransactions go out first, then the reboot.
    asio::co_spawn(_cp.executor(),
                   _reboot_after_stops(open, soft ? Reason::soft_reset : Reason::hard_reset),
                   asio::detached);
  }
  return call_result::ResetPayload(ResetStatus::accepted);
}

void Core::_schedule_reset_reboot() {
  system::Reboot::instance().schedule_reboot(
      {.reason = std::string(RESET_REBOOT_REASON), .skip_reboot_check = true});
}

// The request is taken by value because the coroutine suspends before its last use of it; a
// reference could outlive what it refers to.
asio::awaitable<call_result::ChangeAvailabilityPayload> Core::on_change_availability(
    call::ChangeAvailabilityPayload request) {
  _log.info("on_change_availability| connector_id: " + std::to_string(request.connector_id) +
            " - type: " + std::string(request.type.text()));
  const auto type = ocpp::v16::enum_from_text<AvailabilityType>(request.type.text());
  auto waiting = _wait_for_known_states(request.connector_id);
  co_await std::move(waiting);
  // A single connector gets the adapter's verdict unchanged; only id 0 goes through the
  // combination below.
  if (request.connector_id != 0) {
    const AvailabilityStatus res = _cp.ca.change_availability(request.connector_id, type);
    _log.info("on_change_availability| result: " + std::string(wire_text(res)));
    co_return call_result::ChangeAvailabilityPayload(res);
  }
  // The most restrictive verdict wins: Scheduled, Rejected, Accepted from three connectors combine
  // to Rejected, and Accepted, Scheduled, Accepted to Scheduled. A refusal does not end the loop,
  // so the later connectors are still asked and may change. With no connectors the answer is
  // Accepted.
  AvailabilityStatus combined = AvailabilityStatus::accepted;
  for (std::int64_t conn_id = 1; conn_id <= _cp.num_connectors(); ++conn_id) {
    const AvailabilityStatus res = _cp.ca.change_availability(conn_id, type);
    if (res == AvailabilityStatus::rejected) {
      combined = AvailabilityStatus::rejected;
    } else if (res == AvailabilityStatus::scheduled && combined == AvailabilityStatus::accepted) {
      combined = AvailabilityStatus::scheduled;
    }
    // This logs the combination so far, not the verdict of this connector alone.
    _log.info("on_change_availability| result: " + std::string(wire_text(combined)));
  }
  co_return call_result::ChangeAvailabilityPayload(combined);
}

call_result::GetConfigurationPayload Core::on_get_configuration(
    const call::GetConfigurationPayload& request) {
  _log.info("on_get_configuration| key(s): " +
            (request.key ? ocpp::excerpt(toolbox::py_repr(*request.key)) : std::string("None")));
  // An absent key list stays nullopt, so the key store can tell it from an empty one.
  std::optional<std::vector<std::string>> keys;
  if (request.key) {
    keys = request.key->get<std::vector<std::string>>();
  }
  const ConfigurationKeys found = _cp.ocpp_ch->get_configuration_keys(keys);
  // Converted once, because both the log line and the answer use it.
  const toolbox::Json unknown(found.unknown_keys);
  if (_log.is_enabled_for(log::INFO)) {  // the text of every key is long
    _log.info("on_get_configuration| configuration_key=" +
              ocpp::excerpt(toolbox::py_repr(found.configuration_keys)) +
              " | unknown_key=" + ocpp::excerpt(toolbox::py_repr(unknown)));
  }
  return call_result::GetConfigurationPayload(found.configuration_keys, unknown);
}

call_result::ChangeConfigurationPayload Core::on_change_configuration(
    const call::ChangeConfigurationPayload& request) {
  _log.info("on_change_configuration| key: " + request.key +
            " - value: " + toolbox::py_str(request.value));
  // The key store alone decides on key and value; its verdict goes back as the answer.
  const ConfigurationStatus res = _cp.ocpp_ch->change_configuration(request.key, request.value);
  _log.info("on_change_configuration| result: " + std::string(wire_text(res)));
  return call_result::ChangeConfigurationPayload(res);
}

// ClearCache has no fields in OCPP 1.6, so the parameter stays unnamed.
call_result::ClearCachePayload Core::on_clear_cache(const call::ClearCachePayload& /*request*/) {
  _log.info("on_clear_cache");
  _cp.auth_cache->clear_cache();
  return call_result::ClearCachePayload(ClearCacheStatus::accepted);
}

call_result::DataTransferPayload Core::on_data_transfer(const call::DataTransferPayload& request) {
  _log.info("on_data_transfer| vendor_id: " + request.vendor_id +
            " - message_id: " + text_or_none(request.message_id) +
            " - data: " + ocpp::excerpt(text_or_none(request.data)) + " ");
  return call_result::DataTransferPayload(DataTransferStatus::unknown_vendor_id);
}

}  // namespace dcf::ocpp16
