#include "ocpp16/ocpp16_profiles/core.hpp"

#include "ocpp/cancellation.hpp"
#include "ocpp16/charge_point.hpp"
#include "toolbox/misc/datetime.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;

Core::Core(ChargePoint& chargepoint)
    : connector_status_manager(std::make_unique<ConnectorStatusManager>(chargepoint)),
      _log(log::get_logger("OCPP_Core")),
      _cp(chargepoint) {}

void Core::configure() {
  meter_values_manager = std::make_unique<MeterValuesManager>(_cp);
}

boost::asio::awaitable<std::optional<call_result::BootNotificationPayload>>
Core::send_boot_notification() {
  std::optional<call_result::BootNotificationPayload> answer;
  try {
    call::BootNotificationPayload request({.charge_point_model = _cp.cd.model,
                                           .charge_point_vendor = _cp.cd.vendor,
                                           .charge_point_serial_number = _cp.cd.serial_number,
                                           .firmware_version = _cp.cd.version()});
    auto calling = _cp.call(std::move(request));
    answer = co_await std::move(calling);
  } catch (const dcf::TimeoutError& e) {
    _log.error(std::string("_send_boot_notification| Timeout: ") + e.what());
    co_return std::nullopt;
  } catch (const std::exception&) {
    if (ocpp::is_cancellation(std::current_exception())) {
      throw;
    }
    _log.exception("_send_boot_notification| Exception: ");
    co_return std::nullopt;
  }
  if (!answer) {
    _log.error("_send_boot_notification| Exception: the central system answered with a CallError");
    co_return std::nullopt;
  }
  _log.info("_send_boot_notification| response: " + answer->repr());
  if (const std::optional<toolbox::DateTime> now = toolbox::fromisoformat(answer->current_time)) {
    _cp.ca.set_time(*now);
  }
  co_return answer;
}

}  // namespace dcf::ocpp16
