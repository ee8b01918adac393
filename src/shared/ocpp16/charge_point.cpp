/*
 * Builds the station's OCPP client out of its parts, hands out the coroutines that keep it running
 * and takes it apart again. The parts are created one after another, as later ones may reach
 * earlier ones through the charge point they are given. The coroutine list and the trigger table
 * hold lambdas over references into these parts, so both are usable only while the charge point
 * lives.
 */
#include "ocpp16/charge_point.hpp"

#include <utility>

namespace dcf::ocpp16 {

namespace {

// Reduces a profile class to a name and a function pointer, so that unrelated types fit in one
// vector. The name is a view, so get_profile_kw() has to return text that outlives the static
// list.
template <class Profile>
ProfileClass profile_class() {
  return {Profile::get_profile_kw(), &Profile::is_implemented};
}

}  // namespace

const std::vector<ProfileClass>& profiles() {
  static const std::vector<ProfileClass> PROFILES = {
      profile_class<Core>(),
      profile_class<FirmwareManagement>(),
      profile_class<LocalAuthListManagement>(),
      profile_class<Reservation>(),
      profile_class<SmartCharging>(),
      profile_class<RemoteTrigger>(),
  };
  return PROFILES;
}

// The comma goes in front of each name but the first one written: if the flags of A, B and C are
// true, false and true, the text is "A,C". With no implemented class it is empty.
std::string supported_profiles_text(const std::vector<ProfileClass>& classes) {
  std::string text;
  for (const ProfileClass& profile : classes) {
    if (profile.is_implemented()) {
      text += (text.empty() ? "" : ",") + std::string(profile.name);
    }
  }
  return text;
}

// The base starts with an empty id, which is set once the key store can be read. The body uses the
// member rdis_sock, as the parameter has been moved from.
ChargePoint::ChargePoint(boost::asio::any_io_executor loop, std::string redis_persistent_sock,
                         ChargerAdapter& charger_adapter, MeasurerAdapter& measurer_adapter,
                         ChargerData charger_data)
    : ocpp::v16::ChargePoint(std::move(loop), "", nullptr),
      _log(log::get_logger("OCPP_ChargePoint")),
      rdis_sock(std::move(redis_persistent_sock)),
      cd(std::move(charger_data)),
      ca(charger_adapter),
      ma(measurer_adapter) {
  tc = std::make_unique<TransactionsCacheHandler>(rdis_sock, ma);
  auth_cache = std::make_unique<LocalAuthCacheHandler>(rdis_sock);
  message_broker = std::make_unique<CentralSystemMessageBroker>(*this);
  connection_manager = std::make_unique<CentralSystemConnectionManager>(*this);
  connection_manager->queue_dead_transactions_at_start();

  std::int64_t supported = 0;
  for (const ProfileClass& profile : profiles()) {
    supported += profile.is_implemented() ? 1 : 0;
  }
  const std::string supported_text = supported_profiles_text(profiles());

  core = std::make_unique<Core>(*this);
  firmware_mgmt = std::make_unique<FirmwareManagement>(*this);
  local_auth_list_mgmt = std::make_unique<LocalAuthListManagement>(*this);
  reservation = std::make_unique<Reservation>(*this);
  smart_charging = std::make_unique<SmartCharging>(*this);
  // Gets a callback and not a number, so that each use sees the adapter's present connector count.
  remote_trigger = std::make_unique<RemoteTrigger>([this] { return num_connectors(); });

  OCPPConfigHandler::configure(rdis_sock);  // fixes the socket unless a store exists already
  ocpp_ch = &OCPPConfigHandler::instance();
  ocpp_ch->configure(ma);
  ocpp_ch->set_supported_features_profiles_config(supported_text, supported, num_connectors());

  // The identity is the key's stored text: "0042" or "1e3" stays as it is.
  ocpp_id = ocpp_ch->get_ocpp_configuration_text("ID").value_or("");
  id = ocpp_id;

  core->configure();
  message_broker->configure();
  _add_remote_trigger_funcs();
}

void ChargePoint::release_connection() {
  connection_manager->release_websocket();
  set_connection(nullptr);
}

// The resets run in the body, while ocpp_id still exists; left to member destruction it would go
// before the parts, being declared after them. When the constructor throws, this body does not run
// and the finished members go in reverse order of declaration.
ChargePoint::~ChargePoint() {
  // In the reverse order of the building.
  remote_trigger.reset();
  smart_charging.reset();
  reservation.reset();
  local_auth_list_mgmt.reset();
  firmware_mgmt.reset();
  core.reset();
  connection_manager.reset();
  message_broker.reset();
  auth_cache.reset();
  tc.reset();
}

// Each lambda captures the part itself through a local reference, so it stays valid after this
// function has returned. A coroutine made from it must not run once the charge point is gone.
std::vector<OcppTask> ChargePoint::get_async_ocpp_tasks() {
  CentralSystemConnectionManager& link = *connection_manager;
  CentralSystemMessageBroker& broker = *message_broker;
  Core& core_profile = *core;
  ConnectorStatusManager& statuses = *core->connector_status_manager;
  FirmwareManagement& firmware = *firmware_mgmt;
  return {
      {"handle_boot_notification", [&link] { return link.handle_boot_notification(); }},
      {"csms_connection_manager", [&link] { return link.csms_connection_manager(); }},
      {"listener_loop", [&broker] { return broker.listener_loop(); }},
      {"outbound_message_loop", [&broker] { return broker.outbound_message_loop(); }},
      {"clean_timed_out_calls", [&broker] { return broker.clean_timed_out_calls(); }},
      {"heartbeat_loop", [&core_profile] { return core_profile.heartbeat_loop(); }},
      {"status_notification_loop", [&statuses] { return statuses.status_notification_loop(); }},
      {"firmware_update_checker", [&firmware] { return firmware.firmware_update_checker(); }},
  };
}

// Dereferences core, firmware_mgmt and connection_manager at once, so it can run only after they
// are built.
void ChargePoint::_add_remote_trigger_funcs() {
  using ConnectorId = std::optional<std::int64_t>;
  Core& core_profile = *core;
  ConnectorStatusManager& statuses = *core->connector_status_manager;
  MeterValuesManager& meter_values = *core->meter_values_manager;
  FirmwareManagement& firmware = *firmware_mgmt;
  CentralSystemConnectionManager& link = *connection_manager;
  remote_trigger->add_trigger_func(
      "BootNotification",
      {"core.send_boot_notification",
       [&link](ConnectorId) { return link.send_triggered_boot_notification(); }},
      false, std::nullopt);
  remote_trigger->add_trigger_func(
      "Heartbeat",
      {"core.send_heartbeat",
       [&core_profile](ConnectorId) { return core_profile.send_triggered_heartbeat(); }},
      false, std::nullopt);
  remote_trigger->add_trigger_func("StatusNotification",
                                   {"core.connector_status_manager.trigger_status_notification",
                                    [&statuses](ConnectorId id) {
                                      // A request that names no connector reports on 0, which in
                                      // OCPP stands for the whole station.
                                      return statuses.trigger_status_notification(id.value_or(0));
                                    }},
                                   true, 0);
  // Here a missing connector id means 1, the first connector, and not 0 as for the status.
  remote_trigger->add_trigger_func(
      "MeterValues",
      {"core.meter_values_manager.send_meter_values",
       [&meter_values](ConnectorId id) { return meter_values.send_meter_values(id.value_or(1)); }},
      true, 1);
  remote_trigger->add_trigger_func(
      "DiagnosticsStatusNotification",
      {"firmware_mgmt.trigger_send_diagnostic_status",
       [&firmware](ConnectorId) { return firmware.trigger_send_diagnostic_status(); }},
      false, std::nullopt);
  remote_trigger->add_trigger_func(
      "FirmwareStatusNotification",
      {"firmware_mgmt.trigger_send_firmware_status",
       [&firmware](ConnectorId) { return firmware.trigger_send_firmware_status(); }},
      false, std::nullopt);
}

}  // namespace dcf::ocpp16
