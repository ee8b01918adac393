// The wait for the car's V2G notifications and the driver's parsers.
#include <fmt/format.h>

#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet {

namespace n = notifications;

std::optional<Whitebeet::Notification> Whitebeet::v2gEvseReceiveRequestSilent(
    int mod_id, std::span<const int> sub_id_list, const ExchangeOptions& options) {
  std::optional<Frame> frame = framing.receive_next_frame({.timeout = options.timeout,
                                                           .noisy_timeout = options.noisy_timeout,
                                                           .filter_mod = {mod_id},
                                                           .filter_sub = IdFilter(sub_id_list),
                                                           .filter_req_id = {0x00, 0xFF}});
  if (!frame) {
    _logger.debug("v2gEvseReceiveRequestSilent received no message");
    return std::nullopt;
  }
  const ByteView payload = frame->payload();
  if (_logger.is_enabled_for(log::INFO)) {
    _logger.info(
        fmt::format("v2gEvseReceiveRequestSilent sub_id: {:#x}, payload: ", frame->sub_id()) +
        toolbox::py_repr_bytes(payload));
  }
  return Notification{frame->sub_id(), Bytes(payload.begin(), payload.end())};
}

n::SessionStarted Whitebeet::v2gEvseParseSessionStarted(ByteView data) {
  return n::parse_session_started(data);
}
n::PaymentSelected Whitebeet::v2gEvseParsePaymentSelected(ByteView data) {
  return n::parse_payment_selected(data);
}
n::AuthorizationStatusRequested Whitebeet::v2gEvseParseAuthorizationStatusRequested(ByteView data) {
  const n::AuthorizationStatusRequested record = n::parse_authorization_status_requested(data);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("v2gEvseParseAuthorizationStatusRequested parsed data: " + n::to_text(record));
  }
  return record;
}
n::RequestEvseId Whitebeet::v2gEvseParseRequestEvseId(ByteView data) {
  return n::parse_request_evse_id(data);
}
n::EnergyTransferModeSelected Whitebeet::v2gEvseParseEnergyTransferModeSelected(ByteView data) {
  return n::parse_energy_transfer_mode_selected(data);
}
n::SchedulesRequested Whitebeet::v2gEvseParseSchedulesRequested(ByteView data) {
  return n::parse_schedules_requested(data);
}
n::DCChargeParametersChanged Whitebeet::v2gEvseParseDCChargeParametersChanged(ByteView data) {
  return n::parse_dc_charge_parameters_changed(data);
}
n::ACChargeParametersChanged Whitebeet::v2gEvseParseACChargeParametersChanged(ByteView data) {
  return n::parse_ac_charge_parameters_changed(data);
}
n::CableCheckRequested Whitebeet::v2gEvseParseCableCheckRequested(ByteView data) {
  return n::parse_cable_check_requested(data);
}
void Whitebeet::v2gEvseParsePreChargeStarted(ByteView) {}
n::StartChargingRequested Whitebeet::v2gEvseParseStartChargingRequested(ByteView data) {
  return n::parse_start_charging_requested(data);
}
n::StopChargingRequested Whitebeet::v2gEvseParseStopChargingRequested(ByteView data) {
  return n::parse_stop_charging_requested(data);
}
n::SessionStopped Whitebeet::v2gEvseParseSessionStopped(ByteView data) {
  return n::parse_session_stopped(data);
}
n::SessionError Whitebeet::v2gEvseParseSessionError(ByteView data) {
  return n::parse_session_error(data);
}
n::CertificateRequested Whitebeet::v2gEvseParseCertificateInstallationRequested(ByteView data) {
  return n::parse_certificate_requested(data);
}
n::CertificateRequested Whitebeet::v2gEvseParseCertificateUpdateRequested(ByteView data) {
  return n::parse_certificate_requested(data);
}
n::MeteringReceiptStatus Whitebeet::v2gEvseParseMeteringReceiptStatus(ByteView data) {
  return n::parse_metering_receipt_status(data);
}

}  // namespace dcf::evse::whitebeet
