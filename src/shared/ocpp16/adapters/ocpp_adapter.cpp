#include "ocpp16/adapters/ocpp_adapter.hpp"

#include "ocpp16/handlers/broadcast_handler.hpp"

namespace dcf::ocpp16 {

OCPPAdapter::OCPPAdapter() : _log(log::get_logger("OCPPAdapter")) {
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

bool OCPPAdapter::get_central_station_connectivity() const {
  return false;
}

}  // namespace dcf::ocpp16
