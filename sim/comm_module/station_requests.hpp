#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/comm_module/physical_value.hpp"

// The station's V2G requests that the module reads field by field, in the module's layouts.
// Each reader gives nothing for a payload that does not fit its layout exactly, a presence byte
// other than 00 or 01 among the faults.
namespace dcf::sim {

// The station's DC limits (sub id 62): isolation level, minimum voltage and current, maximum
// voltage, current and power, the optional current regulation tolerance, the peak current ripple
// and the station's status.
struct DcLimits {
  std::uint8_t isolation;
  PhysicalValue min_voltage;
  PhysicalValue min_current;
  PhysicalValue max_voltage;
  PhysicalValue max_current;
  PhysicalValue max_power;
  std::optional<PhysicalValue> tolerance;
  PhysicalValue ripple;
  std::uint8_t status;
};
std::optional<DcLimits> read_dc_limits(std::span<const std::uint8_t> payload);

// The station's DC update (sub id 63): isolation level, present voltage and current, the three
// maxima each behind its presence byte, and the station's status.
struct DcUpdate {
  std::uint8_t isolation;
  PhysicalValue present_voltage;
  PhysicalValue present_current;
  std::optional<PhysicalValue> max_voltage;
  std::optional<PhysicalValue> max_current;
  std::optional<PhysicalValue> max_power;
  std::uint8_t status;
};
std::optional<DcUpdate> read_dc_update(std::span<const std::uint8_t> payload);

// The answer to the station's query of its DC parameters (sub id 64), status byte first: the
// limits, then the present voltage and current of the last update behind their presence bytes,
// and the last status (the update's, else the limits').
std::vector<std::uint8_t> dc_parameters_answer(const DcLimits& limits, const DcUpdate* update);

// A one-byte verdict (authorisation, sub id 6B; cable check, 6D): 00 yes, 01 no.
std::optional<bool> read_verdict(std::span<const std::uint8_t> payload);

// The station's notification to the car (sub id 75): renegotiation flag and time-out.
struct StationNotice {
  bool renegotiation;
  std::uint16_t timeout;
};
std::optional<StationNotice> read_station_notice(std::span<const std::uint8_t> payload);

// The id of the first schedule tuple of a schedules answer (sub id 6C) that fits its layout;
// nothing when it holds no tuple.
std::optional<std::uint16_t> first_schedule_tuple(std::span<const std::uint8_t> payload);

}  // namespace dcf::sim
