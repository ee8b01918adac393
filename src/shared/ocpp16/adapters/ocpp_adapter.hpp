#pragma once

#include <string>

#include "log/logger.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {

// The gateway between the charging processes and the OCPP client. In a charging process it only
// announces cars on the broadcast channel, whether or not the OCPP client runs.
class OCPPAdapter : public toolbox::Singleton<OCPPAdapter> {
 public:
  // Announces the car now known on the connector (counted from 0).
  void car_connected(int conn_id, const std::string& evcc_id);
  // Announces that the connector is idle.
  void car_disconnected(int conn_id);
  // Whether the central system is connected; false while no OCPP charge point is attached to
  // this process's adapter.
  bool get_central_station_connectivity() const;

 private:
  friend class toolbox::Singleton<OCPPAdapter>;
  OCPPAdapter();

  log::Logger& _log;
};

}  // namespace dcf::ocpp16
