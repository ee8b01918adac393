#include "ocpp16/ocpp16_profiles/firmware_management.hpp"

#include <utility>

#include "ocpp16/charge_point.hpp"

namespace dcf::ocpp16 {

FirmwareManagement::FirmwareManagement(ChargePoint& chargepoint)
    : _log(log::get_logger("OCPP_FirmwareManagement")), _cp(chargepoint), _ca(chargepoint.ca) {}

FirmwareManagement::~FirmwareManagement() {
  _thread.reset();
}

void FirmwareManagement::start_diagnostics_upload(const DiagnosticsRequest& request,
                                                  std::string file_name,
                                                  std::shared_ptr<OcppLoop> loop,
                                                  DiagnosticsSettings settings) {
  auto job = std::make_unique<DiagnosticsUploader>(
      request.location, request.retries, request.retry_interval, request.start_time,
      request.stop_time, std::move(file_name), std::move(loop), _log, _cp, _ca,
      std::move(settings));
  job->replace(std::move(_thread));
  _thread = std::move(job);
  _thread->start();
}

}  // namespace dcf::ocpp16
