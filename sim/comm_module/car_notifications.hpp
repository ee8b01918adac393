#pragma once

#include <cstdint>
#include <vector>

#include "sim/comm_module/comm_module_model.hpp"
#include "src/evse/whitebeet/v2g_notifications.hpp"

// The car's side of the V2G dialogue: each notification record written as the module sends it
// (presence bytes 01/00, counts, signed exponential values), and sent to the host through the
// module model's notification injection.
namespace dcf::sim::car {

namespace n = evse::whitebeet::notifications;
using Bytes = std::vector<std::uint8_t>;

// A physical value as mantissa and power of ten: an integer with power 0 or more (trailing zeros
// moved into the power when the mantissa would not fit 16 bits), a double with a negative power.
// std::invalid_argument for a value that has no such form.
void append_value(Bytes& out, const n::Value& value);

Bytes encode(const n::SessionStarted& record);
Bytes encode(const n::PaymentSelected& record);
Bytes encode(const n::AuthorizationStatusRequested& record);
Bytes encode(const n::EnergyTransferModeSelected& record);
Bytes encode(const n::SchedulesRequested& record);
Bytes encode(const n::DCChargeParametersChanged& record);
Bytes encode(const n::ACChargeParametersChanged& record);
Bytes encode(const n::CableCheckRequested& record);
Bytes encode(const n::StartChargingRequested& record);
Bytes encode(const n::StopChargingRequested& record);
Bytes encode(const n::SessionStopped& record);
Bytes encode(const n::SessionError& record);
Bytes encode(const n::RequestEvseId& record);
Bytes encode(const n::CertificateRequested& record);
Bytes encode(const n::MeteringReceiptStatus& record);

// Queues the notification (module 0x27, request id 0xFF) for the host; from any thread.
void send(CommModuleModel& module, std::uint8_t sub_id, Bytes payload);

}  // namespace dcf::sim::car
