#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/handlers/pending_firmware_update_handler.hpp"
#include "ocpp16/ocpp16_profiles/blocking_call.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "ocpp16/ocpp16_profiles/profile.hpp"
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

// The waits of the firmware update; the station's values unless a test shortens them.
struct FirmwareUpdateTimings {
  std::chrono::milliseconds check_period{60000};        // before every look at the stored request
  std::chrono::milliseconds failure_pause{1000};        // between a failed try and its notification
  std::chrono::milliseconds retry_interval_unit{1000};  // one second of a retry interval
  std::chrono::milliseconds updater_poll{20};  // how often the run looks whether the updater ended
};

// The FirmwareManagement feature profile. UpdateFirmware is stored and answered at once; the
// checker looks at the stored request every minute and, once its retrieve date has come, runs
// its tries through the application updater on a thread of its own (the OCPP loop goes on
// meanwhile), reporting each step with FirmwareStatusNotification. GetDiagnostics names the file
// and starts the diagnostics job, one at a time. Both status notifications can be triggered.
class FirmwareManagement : public Profile {
 public:
  static constexpr bool _IS_IMPLEMENTED = true;

  explicit FirmwareManagement(ChargePoint& chargepoint);
  // Cancels the diagnostics job and waits for it, and waits for an updater call still running:
  // both must end before the OCPP loop and the charge point go away.
  ~FirmwareManagement() override;

  static bool is_implemented() { return _IS_IMPLEMENTED; }
  static std::string_view get_profile_kw() { return "FirmwareManagement"; }
  static ocpp::RouteTable<FirmwareManagement> routes();

  // Names the file and starts the job; while an earlier job still works, answers without a file
  // name and leaves that job alone (every job writes the one working file). The job's statuses go
  // through the gateway's OCPP loop: OCPPEventLoopNotSet without one.
  ocpp::v16::call_result::GetDiagnosticsPayload on_get_diagnostics(
      const ocpp::v16::call::GetDiagnosticsPayload& request);
  // Stores the request in the place of any stored one and answers at once.
  ocpp::v16::call_result::UpdateFirmwarePayload on_update_firmware(
      const ocpp::v16::call::UpdateFirmwarePayload& request);

  // Looks at the stored request every check period and runs it once it is due; ends after a
  // successful run (the updater's reboot follows). Outlives its own errors: each is logged and the
  // next look follows a period later. A stored request that can never run is logged and removed.
  boost::asio::awaitable<void> firmware_update_checker();
  // The tries of one request: retries + 1 of them (none below 0), a fixed retry interval between
  // them. Clears the stored request at the end, only while it is still `read_as` (the text it was
  // read from; none: whatever is stored), so a request stored meanwhile stays for the next look.
  // True when a try succeeded.
  boost::asio::awaitable<bool> update_firmware(PendingFirmwareUpdate pending_update,
                                               std::optional<std::string> read_as = std::nullopt);
  // Called by the updater, on its thread, once the package has been downloaded: queues
  // "Downloaded" and "Installing" and marks the try.
  void notify_firmware_download_completed_cb();

  // Queue DiagnosticsStatusNotification ("Uploading" while a job works, else "Idle") and
  // FirmwareStatusNotification (the running try's last status, else "Idle") without waiting.
  boost::asio::awaitable<void> trigger_send_diagnostic_status();
  boost::asio::awaitable<void> trigger_send_firmware_status();

  // Starts the job of a GetDiagnostics answered with `file_name`; its statuses go through `loop`.
  // It takes the slot of the earlier job, which it cancels and waits for before it begins.
  void start_diagnostics_upload(const DiagnosticsRequest& request, std::string file_name,
                                std::shared_ptr<OcppLoop> loop, DiagnosticsSettings settings = {});
  // The job of the latest GetDiagnostics, or none.
  const DiagnosticsUploader* diagnostics_uploader() const { return _thread.get(); }

  // The name of a GetDiagnostics file asked at `now`: "diagnostics_kastel_", the UTC time in the
  // basic ISO 8601 form (20240305T140709, then ".250113" when the microseconds are not zero, then
  // "Z"), ".log".
  static std::string diagnostics_file_name(std::chrono::system_clock::time_point now);

  // Set before the checker starts.
  void set_timings(const FirmwareUpdateTimings& timings) { _timings = timings; }
  // What the jobs of later GetDiagnostics requests are made with.
  void set_diagnostics_settings(DiagnosticsSettings settings) {
    _diagnostics_settings = std::move(settings);
  }
  PendingFirmwareUpdateHandler& firmware_handler() { return *_firmware_handler; }

 private:
  // Queues a FirmwareStatusNotification with `process_call` and waits for its outcome.
  boost::asio::awaitable<void> _send_firmware_status(ocpp::v16::FirmwareStatus status);
  // One try: "Downloading", then the updater's call off the loop. Throws what failed.
  boost::asio::awaitable<void> _try_update(const PendingFirmwareUpdate& pending_update);

  log::Logger& _log;
  ChargePoint& _cp;
  ChargerAdapter& _ca;
  std::unique_ptr<DiagnosticsUploader> _thread;
  std::unique_ptr<PendingFirmwareUpdateHandler> _firmware_handler;
  // Written by the updater's thread, read on the loop.
  std::atomic<bool> _download_complete_notified{false};
  // The last status of the try in progress; idle between tries and runs.
  std::atomic<ocpp::v16::FirmwareStatus> _firmware_status{ocpp::v16::FirmwareStatus::idle};
  // Held by the download callback while it queues its statuses and by the firmware status
  // trigger while it reads and queues one.
  std::mutex _status_mutex;
  FirmwareUpdateTimings _timings;
  DiagnosticsSettings _diagnostics_settings;
  std::unique_ptr<BlockingCall> _updater_call;  // the latest; joined before it is replaced
};

}  // namespace dcf::ocpp16
