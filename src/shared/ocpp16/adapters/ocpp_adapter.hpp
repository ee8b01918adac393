#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/external_pty/external_pty.hpp"
#include "log/logger.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "redis_utils/listener_thread.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// Smart charging has no limit to give: "Chargepoint is not set.", "No smart charging limits
// found.".
class NoSmartChargingLimits : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// No OCPP event loop is known in this process: "Event loop is not set.".
class OCPPEventLoopNotSet : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// Limits per OCPP connector id from 0, none where nothing limits.
using SmartChargingLimits = std::vector<std::optional<double>>;

// `limits` as they are when one of them has a value; NoSmartChargingLimits "No smart charging
// limits found." for none, an empty list or only entries without a value.
SmartChargingLimits check_smart_charging_limits(const std::optional<SmartChargingLimits>& limits);

// The gateway between the rest of the station and the OCPP client. In a charging process it only
// announces cars on the broadcast channel, whether or not the OCPP client runs. In the
// supervisor the OCPP thread hands it its loop and then its charge point, upon which two
// listening threads turn the announcements into work of the Core profile; the thread takes the
// charge point back (and the listeners with it) before it ends. Made before the fork, it opens
// nothing and starts no thread until it has a charge point. Safe from any thread.
class OCPPAdapter : public toolbox::Singleton<OCPPAdapter> {
 public:
  ~OCPPAdapter();

  // Announces the car now known on the connector (counted from 0).
  void car_connected(int conn_id, const std::string& evcc_id);
  // Announces that the connector is idle.
  void car_disconnected(int conn_id);
  // Announces when the energy of the connector's charge ended (`end` in TIME_FORMAT): its
  // transaction's StopTransaction is stamped with it, whenever it goes.
  void charge_ended(int conn_id, const std::string& end);

  // The OCPP thread's loop, handed over before the charge point exists; closed when the thread
  // ends. Null before.
  void set_ocpp_event_loop(std::shared_ptr<OcppLoop> loop);
  std::shared_ptr<OcppLoop> ocpp_event_loop() const;

  // Keeps the running charge point and starts the two listening threads. Null takes it back:
  // the listeners are stopped and joined first.
  void configure_adapter(ChargePoint* charge_point);
  ChargePoint* charge_point() const;

  // The key's typed value; null without a charge point.
  toolbox::Json get_ocpp_configuration(const std::string& key) const;
  // Registered with the central system and connected; false without a charge point, none when
  // the charge point has no connection object.
  std::optional<bool> get_central_station_connectivity() const;
  // Hands the local stop of the OCPP connector's transaction to the OCPP loop and returns.
  // OCPPEventLoopNotSet without a loop; dcf::RuntimeError once the loop is closed.
  void charge_stopped(std::int64_t connector_id);
  // The limits in force now, in watts for UnitOfMeasure::w, else in amperes, one per OCPP
  // connector id from 0. NoSmartChargingLimits without a charge point or without any limit.
  SmartChargingLimits get_smart_charging_limits(ocpp::v16::UnitOfMeasure unit) const;

  // The key store's entries for the external property interface.
  void set_ocpp_config_external(std::string_view key, const toolbox::Json& value);
  toolbox::Json get_ocpp_reported_keys() const;
  void subscribe_to_reported_keys_change(config::OcppKeyChangeCallback callback);
  // Hands the interface the three entries above: the subscription (which the interface also
  // takes before it exists), the writer and the reader. Done once by whoever owns the gateway in
  // the supervisor (the OCPP thread), so that a gateway made in a charging process stays one
  // that opens nothing.
  void give_hooks_to(config::ExternalPropertyInterface& epi);

  // The handlers of the two listening threads; each takes its own kind of announcement. A
  // malformed one (no object, no "data" or "conn_id", a "conn_id" that is no whole number) is
  // logged and dropped.
  void handle_car_connected(const toolbox::Json& msg);
  void handle_car_disconnected(const toolbox::Json& msg);
  void handle_charge_ended(const toolbox::Json& msg);

 private:
  friend class toolbox::Singleton<OCPPAdapter>;
  OCPPAdapter();

  log::Logger& _log;
  mutable std::mutex _mutex;  // guards _loop and _charge_point
  std::shared_ptr<OcppLoop> _loop;
  ChargePoint* _charge_point = nullptr;
  std::mutex _listeners_mutex;  // guards _listeners; held while they start or stop
  std::vector<redis_utils::ListenerThread> _listeners;
};

}  // namespace dcf::ocpp16
