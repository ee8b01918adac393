#include "ocpp16/adapters/ocpp_adapter.hpp"

#include <utility>

#include "ocpp16/handlers/broadcast_handler.hpp"
#include "platform/fork_guard.hpp"

namespace dcf::ocpp16 {

OCPPAdapter::OCPPAdapter() : _log(log::get_logger("OCPPAdapter")) {
  platform::register_fork_guarded(_mutex);
  _log.info("OCPPAdapter creating");
  _log.info("OCPPAdapter created redis_persistent_sock " + BroadcastHandler::persistent_sock());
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

void OCPPAdapter::set_ocpp_event_loop(std::shared_ptr<OcppLoop> loop) {
  std::lock_guard lock(_mutex);
  _loop = std::move(loop);
}

std::shared_ptr<OcppLoop> OCPPAdapter::ocpp_event_loop() const {
  std::lock_guard lock(_mutex);
  return _loop;
}

void OCPPAdapter::configure_adapter(ChargePoint* charge_point) {
  std::lock_guard lock(_mutex);
  _charge_point = charge_point;
}

ChargePoint* OCPPAdapter::charge_point() const {
  std::lock_guard lock(_mutex);
  return _charge_point;
}

}  // namespace dcf::ocpp16
