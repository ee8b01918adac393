// Readings of the scripted central system's record (one event a line, as Station gives them):
// what the station called and what the central system booked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::testing::station {

// The payloads of the calls `action` that the station sent, in the order received, copies
// included.
std::vector<toolbox::Json> calls_received(const std::vector<toolbox::Json>& record,
                                          const std::string& action);
// The statuses that OCPP connector `connector` reported, oldest first.
std::vector<std::string> statuses_reported(const std::vector<toolbox::Json>& record,
                                           std::int64_t connector);
// The calls `action` that the central system answered with a CallError, the record's stamp of
// each answer (CLOCK_MONOTONIC s), oldest first.
std::vector<double> refusals(const std::vector<toolbox::Json>& record, const std::string& action);
// The central system's transaction events of `state` ("started", "stopped", ...), oldest first.
std::vector<toolbox::Json> transaction_events(const std::vector<toolbox::Json>& record,
                                              const std::string& state);

}  // namespace dcf::testing::station
