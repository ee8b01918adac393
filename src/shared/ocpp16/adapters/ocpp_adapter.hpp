#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "log/logger.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The gateway between the charging processes and the OCPP client. In a charging process it only
// announces cars on the broadcast channel, whether or not the OCPP client runs.
class OCPPAdapter : public toolbox::Singleton<OCPPAdapter> {
 public:
  // Announces the car now known on the connector (counted from 0).
  void car_connected(int conn_id, const std::string& evcc_id);
  // Announces that the connector is idle.
  void car_disconnected(int conn_id);

  // The OCPP thread's loop, handed over before the charge point exists; closed when the thread
  // ends. Null before.
  void set_ocpp_event_loop(std::shared_ptr<OcppLoop> loop);
  std::shared_ptr<OcppLoop> ocpp_event_loop() const;
  // The running charge point, or null (also once the thread has taken it down).
  void configure_adapter(ChargePoint* charge_point);
  ChargePoint* charge_point() const;

 private:
  friend class toolbox::Singleton<OCPPAdapter>;
  OCPPAdapter();

  log::Logger& _log;
  mutable std::mutex _mutex;  // guards _loop and _charge_point
  std::shared_ptr<OcppLoop> _loop;
  ChargePoint* _charge_point = nullptr;
};

}  // namespace dcf::ocpp16
