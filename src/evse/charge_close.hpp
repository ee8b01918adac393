#pragma once

// The end of a connector's charge, and the charge's messages for the cloud.

#include <optional>

#include "cloudiot/command/charge_commands.hpp"
#include "log/logger.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge_deliveries.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::evse {

// Closes the connector's charge the way every end of a session does, once per session: a last
// sample of the output (when `stage` is given and the charge has started) ends the energy count
// where the output is now, then the record is stopped (its end, the energy line, the meter
// flushed), the end-of-charge message queued for the cloud and the record saved. A session
// closed already is left as it is: false. A failed last sample is only logged. With
// `deliveries`, a store that fails loses nothing and fails nothing: the record is stopped in
// memory whatever the live hash does, and the end message and the saved record that the stores
// do not take now are kept there until they do. Without, errors of the record, the store and
// the message reach the caller.
bool close_charge(Charge& charge, int conn_id, log::Logger& logger,
                  morlan::stm32::PowerStage* stage, ChargeDeliveries* deliveries = nullptr);

// Tells the OCPP client when the energy of the closed charge ended, for the stamp of its
// transaction's stop; a failure is logged on `logger`. Nothing without a started, ended charge.
void announce_charge_end(const Charge& charge, int conn_id, log::Logger& logger);

// One sample of the output as the stage reads it now, into the record: a charge's count ends
// there. A failed reading is logged on `logger` and registers nothing.
void take_last_sample(Charge& charge, morlan::stm32::PowerStage& stage, log::Logger& logger);

// Queues the start-of-charge message for the cloud.
void send_start_charge_telemetry(Charge& charge, int conn_id);

// Queues the end-of-charge message for the cloud: refused with a line on `logger` without a
// started charge or a session id.
void send_end_charge_telemetry(Charge& charge, int conn_id, log::Logger& logger);
// The end-of-charge message of the record as it is now, without the bound card; none, with the
// line of the refusal, without a started charge or a session id. Memory only.
std::optional<cloudiot::command::EndChargeArgs> end_charge_message(const Charge& charge,
                                                                   log::Logger& logger);

}  // namespace dcf::evse
