#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "ocpp16/ocpp_loop.hpp"

namespace dcf::ocpp16 {

class ChargePoint;
class ChargerAdapter;

// The values of a GetDiagnostics request that its job works with, as received.
struct DiagnosticsRequest {
  std::optional<std::string> location;
  std::int64_t retries = 2;
  std::int64_t retry_interval = 30;
  std::optional<std::string> start_time;
  std::optional<std::string> stop_time;
};

// The FirmwareManagement profile. Stand-in until the profile lands: the operations that the
// charge point's TriggerMessage table names, doing nothing yet, and the diagnostics job's slot;
// it answers no request yet.
class FirmwareManagement {
 public:
  explicit FirmwareManagement(ChargePoint& chargepoint);
  // Cancels the diagnostics job and waits for it: it must end before the OCPP loop goes away.
  ~FirmwareManagement();
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "FirmwareManagement"; }

  // Starts the job of a GetDiagnostics answered with `file_name`; its statuses go through `loop`.
  // It takes the slot of the earlier job, which it cancels and waits for before it begins.
  void start_diagnostics_upload(const DiagnosticsRequest& request, std::string file_name,
                                std::shared_ptr<OcppLoop> loop, DiagnosticsSettings settings = {});
  // The job of the latest GetDiagnostics, or none.
  const DiagnosticsUploader* diagnostics_uploader() const { return _thread.get(); }

  boost::asio::awaitable<void> trigger_send_diagnostic_status() { co_return; }
  boost::asio::awaitable<void> trigger_send_firmware_status() { co_return; }

 private:
  log::Logger& _log;
  ChargePoint& _cp;
  ChargerAdapter& _ca;
  std::unique_ptr<DiagnosticsUploader> _thread;
};

}  // namespace dcf::ocpp16
