#include "ocpp16/adapters/ocpp_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <utility>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "platform/fork_guard.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

std::string text_of(const toolbox::Json& value) {
  return toolbox::py_repr(value);
}

std::string charge_point_text(const ChargePoint* cp) {
  return cp == nullptr ? "None" : "<ChargePoint id='" + cp->id + "'>";
}

// The connector of an announcement as the charging process counts it, or none when the
// announcement is malformed.
std::optional<std::int64_t> conn_id_of(const toolbox::Json& msg) {
  if (!msg.is_object() || !msg.contains("data") || !msg["data"].is_object() ||
      !msg["data"].contains("conn_id")) {
    return std::nullopt;
  }
  const toolbox::Json& conn_id = msg["data"]["conn_id"];
  if (conn_id.is_number_integer()) {
    return conn_id.get<std::int64_t>();
  }
  if (conn_id.is_number_float()) {
    const double value = conn_id.get<double>();
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

bool is_type(const toolbox::Json& msg, BroadcastMessageType type) {
  return msg.is_object() && msg.contains("type") && msg["type"] == to_text(type);
}

}  // namespace

SmartChargingLimits check_smart_charging_limits(const std::optional<SmartChargingLimits>& limits) {
  if (limits) {
    for (const std::optional<double>& limit : *limits) {
      if (limit) {
        return *limits;
      }
    }
  }
  throw NoSmartChargingLimits("No smart charging limits found.");
}

OCPPAdapter::OCPPAdapter() : _log(log::get_logger("OCPPAdapter")) {
  platform::register_fork_guarded(_mutex);
  platform::register_fork_guarded(_listeners_mutex);
  _log.info("OCPPAdapter creating");
  _log.info("OCPPAdapter created redis_persistent_sock " + BroadcastHandler::persistent_sock());
}

OCPPAdapter::~OCPPAdapter() {
  configure_adapter(nullptr);
}

void OCPPAdapter::car_connected(int conn_id, const std::string& evcc_id) {
  _log.debug("car_connected| conn_id: " + std::to_string(conn_id) + ", evcc_id: " + evcc_id);
  toolbox::Json data = toolbox::Json::object();
  data["conn_id"] = conn_id;
  data["evcc_id"] = evcc_id;
  BroadcastHandler::instance().broadcast_message({BroadcastMessageType::car_connected, data});
}

void OCPPAdapter::car_disconnected(int conn_id) {
  _log.debug("car_disconnected| conn_id: " + std::to_string(conn_id));
  toolbox::Json data = toolbox::Json::object();
  data["conn_id"] = conn_id;
  BroadcastHandler::instance().broadcast_message({BroadcastMessageType::car_disconnected, data});
}

void OCPPAdapter::charge_ended(int conn_id, const std::string& end) {
  _log.debug("charge_ended| conn_id: " + std::to_string(conn_id) + ", end: " + end);
  toolbox::Json data = toolbox::Json::object();
  data["conn_id"] = conn_id;
  data["end"] = end;
  BroadcastHandler::instance().broadcast_message({BroadcastMessageType::charge_ended, data});
}

void OCPPAdapter::set_ocpp_event_loop(std::shared_ptr<OcppLoop> loop) {
  std::lock_guard lock(_mutex);
  _loop = std::move(loop);
}

std::shared_ptr<OcppLoop> OCPPAdapter::ocpp_event_loop() const {
  std::lock_guard lock(_mutex);
  return _loop;
}

void OCPPAdapter::configure_adapter(ChargePoint* charge_point) {
  std::lock_guard listeners_lock(_listeners_mutex);
  // The listeners of an earlier charge point go first: they must not find a charge point gone.
  for (redis_utils::ListenerThread& listener : _listeners) {
    listener.stop();
  }
  for (redis_utils::ListenerThread& listener : _listeners) {
    listener.join();
  }
  _listeners.clear();
  {
    std::lock_guard lock(_mutex);
    _charge_point = charge_point;
  }
  if (charge_point == nullptr) {
    return;
  }
  _log.info("configure_adapter| starting");
  const BroadcastHandler& broadcast = BroadcastHandler::instance();
  _listeners.push_back(broadcast.subscribe_in_thread(
      REDIS_BROADCAST_CHANNEL, [this](const toolbox::Json& msg) { handle_car_connected(msg); }));
  _listeners.push_back(broadcast.subscribe_in_thread(
      REDIS_BROADCAST_CHANNEL, [this](const toolbox::Json& msg) { handle_car_disconnected(msg); }));
  for (redis_utils::ListenerThread& listener : _listeners) {
    listener.start();
  }
}

ChargePoint* OCPPAdapter::charge_point() const {
  std::lock_guard lock(_mutex);
  return _charge_point;
}

toolbox::Json OCPPAdapter::get_ocpp_configuration(const std::string& key) const {
  const ChargePoint* cp = charge_point();
  return cp == nullptr ? toolbox::Json() : cp->ocpp_ch->get_ocpp_configuration(key);
}

std::optional<bool> OCPPAdapter::get_central_station_connectivity() const {
  const ChargePoint* cp = charge_point();
  if (cp == nullptr) {
    return false;
  }
  return cp->connection_manager->connection_ok();
}

void OCPPAdapter::charge_stopped(std::int64_t connector_id) {
  const std::shared_ptr<OcppLoop> loop = ocpp_event_loop();
  if (!loop) {
    throw OCPPEventLoopNotSet("Event loop is not set.");
  }
  ChargePoint* cp = charge_point();
  if (cp == nullptr) {
    throw dcf::RuntimeError("charge_stopped| the OCPP client has no charge point");
  }
  // The charge point lives until the loop has closed, so the work finds it.
  const bool handed = loop->post([cp, connector_id, executor = cp->executor()] {
    boost::asio::co_spawn(executor, cp->core->stop_transaction(connector_id),
                          boost::asio::detached);
  });
  if (!handed) {
    throw dcf::RuntimeError("Event loop is closed");
  }
}

SmartChargingLimits OCPPAdapter::get_smart_charging_limits(ocpp::v16::UnitOfMeasure unit) const {
  const ChargePoint* cp = charge_point();
  if (cp == nullptr) {
    throw NoSmartChargingLimits("Chargepoint is not set.");
  }
  const std::optional<SmartChargingLimits> limits =
      cp->smart_charging->get_smart_charging_limits(unit);
  if (_log.is_enabled_for(log::DEBUG)) {
    std::string text = "None";
    if (limits) {
      toolbox::Json list = toolbox::Json::array();
      for (const std::optional<double>& limit : *limits) {
        list.push_back(limit ? toolbox::Json(*limit) : toolbox::Json());
      }
      text = text_of(list);
    }
    _log.debug("get_smart_charging_limits| Smart charging limits: " + text);
  }
  return check_smart_charging_limits(limits);
}

void OCPPAdapter::set_ocpp_config_external(std::string_view key, const toolbox::Json& value) {
  OCPPConfigHandler::instance().set_ocpp_config_external(key, value);
}

toolbox::Json OCPPAdapter::get_ocpp_reported_keys() const {
  return OCPPConfigHandler::instance().get_ocpp_reported_keys();
}

void OCPPAdapter::subscribe_to_reported_keys_change(config::OcppKeyChangeCallback callback) {
  OCPPConfigHandler::instance().subscribe_to_reported_keys_change(
      {"ExternalPropertyInterface.ocpp_key_changed", std::move(callback)});
}

void OCPPAdapter::give_hooks_to(config::ExternalPropertyInterface& epi) {
  config::ExternalPropertyInterface::set_ocpp_subscribe_reported_keys(
      [this](config::OcppKeyChangeCallback callback) {
        subscribe_to_reported_keys_change(std::move(callback));
      });
  epi.set_change_ocpp_key([this](std::string_view key, const toolbox::Json& value) {
    set_ocpp_config_external(key, value);
  });
  epi.set_get_ocpp_reported_keys([this] { return get_ocpp_reported_keys(); });
}

void OCPPAdapter::handle_car_connected(const toolbox::Json& msg) {
  _log.debug("handle_car_connected| msg: " + text_of(msg));
  if (msg.is_object() && !is_type(msg, BroadcastMessageType::car_connected)) {
    return;
  }
  const std::optional<std::int64_t> conn_id = conn_id_of(msg);
  if (!conn_id) {
    _log.error("handle_car_connected| dropped a malformed announcement: " + text_of(msg));
    return;
  }
  ChargePoint* cp = charge_point();
  const toolbox::Json evcc_id = msg["data"].value("evcc_id", toolbox::Json());
  _log.debug("handle_car_connected| conn_id: " + std::to_string(*conn_id) + ", evcc_id: " +
             toolbox::py_str(evcc_id) + ", ocpp_chargepoint: " + charge_point_text(cp));
  if (cp == nullptr) {
    return;
  }
  const std::int64_t connector = *conn_id + 1;
  OCPPConfigHandler& keys = *cp->ocpp_ch;
  if (keys.get_ocpp_configuration("OcppFreeMode") == true) {
    _log.debug("handle_car_connected| starting free mode for: " + std::to_string(connector));
    // The tag as stored: "12345" stays a text.
    const std::optional<std::string> free_mode_id_tag =
        keys.get_ocpp_configuration_text("OcppFreeModeConnector" + std::to_string(connector));
    cp->core->free_mode_start_transaction(connector, free_mode_id_tag);
  }
  if (keys.get_ocpp_configuration("AutoCharge") == true) {
    const std::string auto_charge_id =
        keys.get_ocpp_configuration_text("AutoChargePrefix").value_or("None") +
        toolbox::py_str(evcc_id);
    _log.debug("handle_car_connected| starting auto charge for connector: " +
               std::to_string(connector) + " - auto_charge_id: " + auto_charge_id);
    cp->core->local_rfid_read(toolbox::Json{{"tag_id", auto_charge_id}});
  }
}

void OCPPAdapter::handle_car_disconnected(const toolbox::Json& msg) {
  if (is_type(msg, BroadcastMessageType::charge_ended)) {
    handle_charge_ended(msg);  // the departures' listener takes the ends too
    return;
  }
  if (!is_type(msg, BroadcastMessageType::car_disconnected)) {
    return;  // a malformed text is reported by the other handler
  }
  _log.debug("handle_car_disconnected| msg: " + text_of(msg));
  const std::optional<std::int64_t> conn_id = conn_id_of(msg);
  if (!conn_id) {
    _log.error("handle_car_disconnected| dropped a malformed announcement: " + text_of(msg));
    return;
  }
  ChargePoint* cp = charge_point();
  const std::int64_t connector = *conn_id + 1;
  _log.debug("handle_car_disconnected| conn_id: " + std::to_string(connector) +
             ", ocpp_chargepoint: " + charge_point_text(cp));
  if (cp == nullptr) {
    return;
  }
  if (_log.is_enabled_for(log::DEBUG)) {
    std::string cached = "{";
    for (const auto& [field, transaction] : cp->tc->get_cached_transactions()) {
      cached += (cached.size() > 1 ? ", '" : "'") + field + "': " + transaction.repr();
    }
    _log.debug("handle_car_disconnected| cached_transactions: " + cached + "}");
  }
  if (cp->tc->has_active_transaction(connector)) {
    const std::optional<std::string> id_tag = cp->tc->get_transaction_id_tag(connector);
    _log.debug("handle_car_disconnected| stopping transaction for: " + std::to_string(connector) +
               " with id_tag: " + id_tag.value_or("None"));
    cp->core->local_stop_transaction(id_tag);
  }
}

void OCPPAdapter::handle_charge_ended(const toolbox::Json& msg) {
  _log.debug("handle_charge_ended| msg: " + text_of(msg));
  const std::optional<std::int64_t> conn_id = conn_id_of(msg);
  const toolbox::Json end = msg["data"].value("end", toolbox::Json());
  if (!conn_id || !end.is_string()) {
    _log.error("handle_charge_ended| dropped a malformed announcement: " + text_of(msg));
    return;
  }
  ChargePoint* cp = charge_point();
  if (cp == nullptr) {
    return;
  }
  // The connector's running transaction keeps when its energy ended, for its stop.
  const std::int64_t connector = *conn_id + 1;
  const std::string ended = end.get<std::string>();
  cp->tc->modify_transaction(connector, [&](TransactionData& record) {
    if (!record.end || record.end->empty()) {
      record.end = ended;
    }
  });
}

}  // namespace dcf::ocpp16
