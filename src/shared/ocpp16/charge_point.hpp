#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "ocpp16/adapters/charger_adapter.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"
#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "ocpp16/managers/central_system_connection_manager.hpp"
#include "ocpp16/managers/central_system_message_broker.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "ocpp16/ocpp16_profiles/firmware_management.hpp"
#include "ocpp16/ocpp16_profiles/local_auth_list_management.hpp"
#include "ocpp16/ocpp16_profiles/remote_trigger.hpp"
#include "ocpp16/ocpp16_profiles/reservation.hpp"
#include "ocpp16/ocpp16_profiles/smart_charging.hpp"

namespace dcf::ocpp16 {

// The station's identity as BootNotification reports it. Filled by position or by name
// (ChargerData{.model = ..., ...}).
struct ChargerData {
  std::string model;
  std::string serial_number;
  std::string vendor;
  std::string firmware_version;
  std::int64_t num_connectors = 0;  // the binding's count; the charge point asks its adapter
  std::optional<std::string> fixed_firmware_version = "16.1.0.0";
  std::optional<std::string> iccid;  // carried, not sent
  std::optional<std::string> imsi;   // carried, not sent

  // The version to report: fixed_firmware_version unless it is none or empty.
  const std::string& version() const {
    return fixed_firmware_version && !fixed_firmware_version->empty() ? *fixed_firmware_version
                                                                      : firmware_version;
  }
  bool operator==(const ChargerData&) const = default;
};

// One entry of the list of feature-profile classes: the class's OCPP name and its flag.
struct ProfileClass {
  std::string_view name;
  bool (*is_implemented)();
};

// The six feature-profile classes, in the order in which they are announced.
const std::vector<ProfileClass>& profiles();

// The OCPP names of the implemented classes of `classes`, in order, joined by commas.
std::string supported_profiles_text(const std::vector<ProfileClass>& classes);

// A long-lived coroutine of the charge point, not yet started, with its name.
struct OcppTask {
  std::string name;
  std::function<boost::asio::awaitable<void>()> make;
};

// The station's one OCPP 1.6 charge point: the endpoint towards the central system and the
// owner of everything else of the OCPP client. The objects it builds get the charge point and
// reach one another through its members, by these names. Built on the OCPP loop (its
// executor), which runs every coroutine of the client; the adapters outlive it. Its members are
// taken down in the reverse order of their building.
class ChargePoint : public ocpp::v16::ChargePoint {
 public:
  // Builds the client in order: the stores, the broker and the connection manager, the closing
  // of the transactions a power loss or a reset cut (before the profiles, whose meter values
  // sampler would report such a record as a running transaction; a failure there is logged
  // and the acceptance tries again), the six profiles, the key store (filled in, the supported
  // profiles announced), the identity (the stored text of the key "ID"), the Core profile's
  // configuration, the broker's routes and the TriggerMessage table. Catches nothing else: a
  // failing step leaves no charge point.
  ChargePoint(boost::asio::any_io_executor loop, std::string redis_persistent_sock,
              ChargerAdapter& charger_adapter, MeasurerAdapter& measurer_adapter,
              ChargerData charger_data);
  ~ChargePoint() override;
  // Lets go of the open connection (its socket belongs to the loop, so this comes before the
  // loop is destroyed).
  void release_connection();

  // The connector count, asked of the charger adapter at every read.
  std::int64_t num_connectors() const { return ca.get_num_connectors(); }

  // The time the endpoint waits for the answer to a call, in seconds (30 unless set).
  void set_response_timeout(double seconds) { _response_timeout = seconds; }

  // The long-lived coroutines, each made anew at every call and started by no one.
  std::vector<OcppTask> get_async_ocpp_tasks();

  log::Logger& _log;
  const std::string rdis_sock;
  const ChargerData cd;
  ChargerAdapter& ca;
  MeasurerAdapter& ma;
  std::unique_ptr<TransactionsCacheHandler> tc;
  std::unique_ptr<LocalAuthCacheHandler> auth_cache;
  std::unique_ptr<CentralSystemMessageBroker> message_broker;
  std::unique_ptr<CentralSystemConnectionManager> connection_manager;
  std::unique_ptr<Core> core;
  std::unique_ptr<FirmwareManagement> firmware_mgmt;
  std::unique_ptr<LocalAuthListManagement> local_auth_list_mgmt;
  std::unique_ptr<Reservation> reservation;
  std::unique_ptr<SmartCharging> smart_charging;
  std::unique_ptr<RemoteTrigger> remote_trigger;
  OCPPConfigHandler* ocpp_ch = nullptr;  // the process's one key store
  std::string ocpp_id;                   // the stored text of "ID", read once

 private:
  // Fills the TriggerMessage table of remote_trigger.
  void _add_remote_trigger_funcs();
};

}  // namespace dcf::ocpp16
