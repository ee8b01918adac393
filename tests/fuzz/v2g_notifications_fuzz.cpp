// Every V2G notification parser on every input: a record, or the reader's Warning or overflow
// error, the negative DC target's ValueError or the emaid's UTF-8 error; never a read outside the
// payload. A record written back by the car's encoder parses to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/v2g_notifications.hpp"
#include "tests/evse/whitebeet/car_records.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

namespace n = dcf::evse::whitebeet::notifications;
using dcf::fuzz::require;

namespace {

template <typename Parse>
void parse(const char* name, n::ByteView data, Parse parse_one) {
  try {
    const auto record = parse_one(data);
    // The car's encoder writes some records back into other bytes (presence bytes other than
    // 01, exponents), but their parse gives the same record.
    try {
      const n::Bytes again = dcf::evse::whitebeet::testing::car_bytes(record);
      if (!(parse_one(again) == record)) {
        dcf::fuzz::fail(std::string(name) + ": a record read back differently");
      }
    } catch (const std::invalid_argument&) {
    }
  } catch (const dcf::evse::comm_module::Warning&) {
  } catch (const dcf::ValueError&) {
  } catch (const dcf::OverflowError&) {  // an exponential beyond 64 bits
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const n::ByteView payload(data, size);
  parse("parse_session_started", payload, n::parse_session_started);
  parse("parse_payment_selected", payload, n::parse_payment_selected);
  parse("parse_authorization_status_requested", payload, n::parse_authorization_status_requested);
  parse("parse_energy_transfer_mode_selected", payload, n::parse_energy_transfer_mode_selected);
  parse("parse_schedules_requested", payload, n::parse_schedules_requested);
  parse("parse_dc_charge_parameters_changed", payload, n::parse_dc_charge_parameters_changed);
  parse("parse_ac_charge_parameters_changed", payload, n::parse_ac_charge_parameters_changed);
  parse("parse_cable_check_requested", payload, n::parse_cable_check_requested);
  parse("parse_start_charging_requested", payload, n::parse_start_charging_requested);
  parse("parse_stop_charging_requested", payload, n::parse_stop_charging_requested);
  parse("parse_session_stopped", payload, n::parse_session_stopped);
  parse("parse_session_error", payload, n::parse_session_error);
  parse("parse_request_evse_id", payload, n::parse_request_evse_id);
  parse("parse_certificate_requested", payload, n::parse_certificate_requested);
  parse("parse_metering_receipt_status", payload, n::parse_metering_receipt_status);
  return 0;
}
