#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/evse/whitebeet/codec.hpp"
#include "src/evse/whitebeet/v2g_records.hpp"

// The charging schedules answer: power-limit schedules, the energy to deliver and signed sales
// tariffs. Integer fields are wide enough to hold what a caller may wrongly pass, so that the
// range checks keep their texts.
namespace dcf::evse::whitebeet {

struct ScheduleCost {
  std::int64_t kind = 0;               // 0 to 2
  std::int64_t amount = 0;             // 0 to 4294967295
  std::int64_t amount_multiplier = 0;  // -3 to 3
};

struct ConsumptionCost {
  ExponentialInput start_value = std::int64_t{0};
  std::vector<ScheduleCost> costs;  // 1 to 3
};

struct SalesTariffEntry {
  std::int64_t time_interval_start = 0;            // 0 to 16777214
  std::int64_t time_interval_duration = 0;         // 0 to 86400
  std::int64_t price_level = 0;                    // 0 to 255
  std::vector<ConsumptionCost> consumption_costs;  // 1 to 3
};

struct SalesTariff {
  std::int64_t sales_tariff_id = 1;                    // 1 to 255
  std::string sales_tariff_description;                // at most 32 characters
  std::int64_t number_of_price_levels = 0;             // 0 to 255
  std::vector<SalesTariffEntry> sales_tariff_entries;  // 1 to 10
  std::string signature_id;                            // 1 to 254 characters
  std::vector<int> digest_value;                       // 32 bytes
};

struct ScheduleEntry {
  std::int64_t start = 0;     // 0 to 4294967295
  std::int64_t interval = 0;  // 0 to 4294967295
  ExponentialInput power = std::int64_t{0};
};

struct ScheduleTuple {
  std::int64_t schedule_tuple_id = 1;  // -32768 to 32767
  std::vector<ScheduleEntry> schedules;
};

struct Schedules {
  std::int64_t code = 0;  // 0 or 1
  std::vector<ScheduleTuple> schedule_tuples;
  std::optional<ToleranceInput> energy_to_be_delivered;
  std::optional<std::vector<SalesTariff>> sales_tariff_tuples;
  std::optional<std::vector<int>> signature_value;  // 64 bytes when there are tariffs
};

// The payload, built whole: dcf::ValueError with the first refused key's text, in the order the
// records are written; dcf::OverflowError for what cannot be encoded.
framing::Bytes encode_schedules(const Schedules& schedules);
// The printed form of the argument, as the log line shows it.
std::string schedules_text(const Schedules& schedules);

}  // namespace dcf::evse::whitebeet
