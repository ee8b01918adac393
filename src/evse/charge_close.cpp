#include "src/evse/charge_close.hpp"

#include <optional>
#include <utility>

#include "cloudiot/command/charge_commands.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "platform/stop_request.hpp"
#include "src/authorization/authorization.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::evse {
namespace {

// The record's UTC time as the station's local wall-clock time.
toolbox::DateTime local_time(UtcTime utc) {
  return toolbox::convert_utc_to_tz(
      toolbox::DateTime{std::chrono::local_time<toolbox::Micros>(utc.time_since_epoch()), {}});
}

}  // namespace

void take_last_sample(Charge& charge, morlan::stm32::PowerStage& stage, log::Logger& logger) {
  try {
    const std::optional<double> voltage = stage.get_voltage();
    const std::optional<double> current = stage.get_current();
    if (voltage && current) {
      charge.register_measures(*voltage, *current);
      return;
    }
    logger.warning("No last reading of the output: the count ends at its last sample");
  } catch (...) {
    logger.warning("No last reading of the output: the count ends at its last sample. " +
                   current_error_text());
  }
}

bool close_charge(Charge& charge, int conn_id, log::Logger& logger,
                  morlan::stm32::PowerStage* stage, ChargeDeliveries* deliveries) {
  // A close is what a stop must get done: its store commands are not broken off by the stop's
  // request (a stalled store holds each no longer than the process's bound).
  const platform::stop_request::Reader close_in_full(false);
  if (!charge.mark_closed()) {
    logger.debug("The charge is closed already");
    return false;
  }
  if (stage != nullptr && charge.charge_start()) {
    take_last_sample(charge, *stage, logger);
  }
  if (deliveries == nullptr) {
    charge.stop();
    announce_charge_end(charge, conn_id, logger);
    send_end_charge_telemetry(charge, conn_id, logger);
    charge.save();
    return true;
  }
  try {
    charge.stop();
  } catch (...) {
    // Only the live hash's copy of the end is missing: the record holds it.
    logger.error("The live charge record does not show the end. " + current_error_text());
  }
  announce_charge_end(charge, conn_id, logger);
  deliveries->deliver(charge, conn_id, end_charge_message(charge, logger), charge.saved_record());
  return true;
}

void announce_charge_end(const Charge& charge, int conn_id, log::Logger& logger) {
  const std::optional<UtcTime> end = charge.charge_end();
  if (!end || !charge.charge_start()) {
    return;
  }
  // Over the persistent server: a stalled volatile one does not keep the stamp from the OCPP
  // client.
  try {
    ocpp16::OCPPAdapter::instance().charge_ended(conn_id, ocpp16::format_time(*end));
  } catch (...) {
    logger.error("The OCPP client was not told of the charge's end. " + current_error_text());
  }
}

void send_start_charge_telemetry(Charge& charge, int conn_id) {
  const auto start = charge.charge_start();
  cloudiot::command::StartChargeCommand({
                                            .id_charge = charge.session_id(),
                                            .date_time = local_time(start.value_or(utc_now())),
                                            .evcc_id = charge.evcc_id(),
                                        })
      .enqueue(conn_id);
}

std::optional<cloudiot::command::EndChargeArgs> end_charge_message(const Charge& charge,
                                                                   log::Logger& logger) {
  if (!charge.charge_start()) {
    logger.warning("Charge has not started. Refusing to send end charge telemetry.");
    return std::nullopt;
  }
  const auto session_id = charge.session_id();
  if (!session_id || session_id->empty()) {
    logger.error("Can not send send end charge telemetry without session_id.");
    return std::nullopt;
  }
  const auto end = charge.charge_end();
  return cloudiot::command::EndChargeArgs{
      .id_charge = session_id,
      .energy = charge.get_energy(true),
      .energy_by_hour = charge.get_energy_by_hour_str(true),
      .date_time = local_time(end.value_or(utc_now())),
      .evcc_id = charge.evcc_id(),
  };
}

void send_end_charge_telemetry(Charge& charge, int conn_id, log::Logger& logger) {
  std::optional<cloudiot::command::EndChargeArgs> message = end_charge_message(charge, logger);
  if (!message) {
    return;
  }
  if (const auto tag = authorization::Authorization::instance().get_rfid_tag(conn_id)) {
    message->rfid_code = tag->tag_id;
    message->rfid_name = tag->tag_name;
  }
  cloudiot::command::EndChargeCommand(std::move(*message)).enqueue(conn_id);
}

}  // namespace dcf::evse
