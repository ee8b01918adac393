#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "ocpp16/adapters/charger_adapter.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "platform/clock_window.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/api/evse_api.hpp"
#include "toolbox/syscaller.hpp"
#include "toolbox/systemctl.hpp"

namespace dcf::morlan::ocpp {

// This charger's side of the OCPP charge point. Connector states come from the charging process
// of each connector (EvseApi), the authorisation service and the connector's BASIC `locked`;
// transactions are bindings of the authorisation service; availability is BASIC `locked`.
//
// Ids given to it are OCPP connector ids: 1 to n are the connectors (the charger's conn_id is
// one less), 0 is the station as a whole. Every operation is synchronous: a state query waits
// for the charging process's answer, at most EvseApi::_req_timeout seconds per connector asked.
class MorlanAdapter : public dcf::ocpp16::ChargerAdapter {
 public:
  // The charging states, as the charging processes name them.
  static constexpr std::string_view IDLE_STATE = "TIdle";
  static constexpr std::string_view FINISHING_STATE = "T17";
  static constexpr std::array<std::string_view, 6> connected_states{"T0", "T1", "T2",
                                                                    "T3", "T4", "T5"};
  static constexpr std::array<std::string_view, 11> charging_states{
      "T6", "T7", "T8", "T9", "T10", "T11", "T12", "T13", "T14", "T15", "T16"};
  static constexpr std::array<std::string_view, 4> faulty_states{"T18", "T25", "T26", "T34"};
  static constexpr std::array<std::string_view, 2> ev_emergency_states{"T18", "T25"};

  // The connectors whose Inoperative request was answered Scheduled: field the OCPP connector
  // id, value "Inoperative". Kept on the persistent server, so a restart during the charge keeps
  // the request.
  static constexpr std::string_view SCHEDULED_AVAILABILITY_KEY = "OCPP:scheduled_availability";
  static constexpr std::string_view TIME_SYNC_UNIT = "systemd-timesyncd";

  // Takes the process's authorisation service and configuration store as they are configured.
  explicit MorlanAdapter(
      std::string_view redis_persistent_sock = dcf::ocpp16::REDIS_PERSISTENT_SOCK);

  // Every card read of the RFID service reaches `callback`, on a listener thread of its own.
  void set_rfid_read_cb(RfidReadCallback callback) override;
  // The static configuration's connector count, read anew at every call.
  std::int64_t get_num_connectors() override;
  // See the state table in the source. 0 answers for the station: Unavailable when every
  // connector is, Available otherwise. Errors of the authorisation service, the configuration
  // store and the connector count pass to the caller.
  dcf::ocpp16::ConnectorState get_connector_status(std::int64_t ocpp_conn_id) override;
  // A faulted connector is in one of the emergency branches: the car's (T18, T25) or the
  // station's (T26, T34). Neither names its cause, so both are OtherError with the branch as
  // vendor code: "EVEmergency" or "EVSEEmergency".
  dcf::ocpp16::ConnectorFault get_connector_fault(std::int64_t ocpp_conn_id) override;
  bool can_start_charge(std::int64_t connector_id) override;
  // The authorisation's rule, as with OCPP off; false when the request cannot be read.
  bool car_waiting(std::int64_t connector_id) override;
  // Binds `id_tag` to the connector's authorisation request. False (with an error line) when the
  // authorisation refuses or fails; never throws.
  bool start_transaction(std::int64_t connector_id, const std::string& id_tag) override;
  // Ends the connector's OCPP binding; the second argument is not used. False (with an error
  // line) when the authorisation refuses or fails; never throws.
  bool stop_transaction(std::int64_t connector_id, const std::string& unused) override;
  // Ends the connector's OCPP binding of `id_tag` unless the car's session began under it. A
  // failure of the authorisation service is logged and answers false (the start still holds).
  bool withdraw_start(std::int64_t connector_id, const std::string& id_tag) override;
  // Rejected for an id outside 1 to n; Accepted when nothing changes or BASIC `locked` was
  // written; Scheduled for Inoperative on a busy connector, carried out (and the record of it
  // removed) once a state query finds the connector free.
  dcf::ocpp::v16::AvailabilityStatus change_availability(
      std::int64_t ocpp_conn_id, dcf::ocpp::v16::AvailabilityType availability_type) override;
  // Nothing to unlock on this charger: true.
  bool unlock_connector(std::int64_t connector_id) override;
  std::string get_log_filename() override;
  std::string get_logs_directory() override;
  // Stops and disables the network time service, sets the system clock to `timestamp` written in
  // the present local offset, and plans the daily reboot again. Errors of the service control
  // and of the reboot planner pass to the caller; a failing date command is logged. A time
  // outside the clock window (platform/clock_window.hpp) runs nothing; its refusal is an error
  // line when it follows a taken time or a refusal on the window's other side, else a debug line.
  void set_time(const toolbox::DateTime& timestamp) override;
  // No display on this charger: nothing.
  void show_invalid_card() override;

  // Sets the system clock from `date_text` through the privileged date command, as one argument.
  void _set_system_clock(const std::string& date_text);

 private:
  // The state of one connector (conn_id = OCPP id - 1); with `apply_scheduled` a pending
  // Inoperative request is carried out when the connector is found free.
  dcf::ocpp16::ConnectorState connector_status(std::int64_t ocpp_conn_id, bool apply_scheduled);
  // The answer for a faulty state: Unknown until the fault has lasted more than
  // FAULTED_STATE_THRESHOLD seconds on the program's monotonic clock, Faulted from then on.
  dcf::ocpp16::ConnectorState debounce_fault(std::int64_t ocpp_conn_id);
  void clear_fault(std::int64_t ocpp_conn_id);
  // An idle connector that is neither authorised nor locked: Available, or Unavailable once a
  // pending Inoperative request has been carried out.
  dcf::ocpp16::ConnectorState free_connector(std::int64_t ocpp_conn_id, int conn_id);
  bool locked(int conn_id);
  // The connector's charging process takes no car: the card has no room for a charge's records
  // (EvseApi::get_unavailable_reason). False, with a warning, when it cannot be read.
  bool records_not_kept(int conn_id);
  // Removes the connector's pending Inoperative request; true when there was one.
  bool drop_scheduled(std::int64_t ocpp_conn_id);
  // The same once a request has settled the connector's availability without scheduling: an
  // Inoperative one fulfils the pending request, an Operative one cancels it (an info line).
  void settle_scheduled(std::int64_t ocpp_conn_id, dcf::ocpp::v16::AvailabilityType decided);

  authorization::Authorization& _auth;
  log::Logger& _log;
  evse::api::EvseApi _evse_api;
  dcf::config::ConfigHandler& _ch;
  toolbox::Systemctl _systemctl;
  toolbox::SysCaller _sys_caller;
  // When a faulty state of each connector (OCPP id) was first seen, in monotonic seconds; absent
  // while no fault is pending.
  std::mutex _fault_mutex;  // guards _faulted_state_detected_time
  std::map<std::int64_t, double> _faulted_state_detected_time;
  redis_utils::RedisInterface _ri_persistent;  // SCHEDULED_AVAILABILITY_KEY
  // Where the last central system's time lay against the clock window (within once one was taken).
  std::atomic<platform::ClockPlace> _last_clock_place{platform::ClockPlace::within};
};

}  // namespace dcf::morlan::ocpp
