// What the outside witnesses of a charge tell, for the whole-station tests that charge a car
// through the central system: the board's set-points against the car's demand, the bill against
// the car's own count and the saved record, the stop's stamp, the end messages for the cloud.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/ocpp_record_checker.hpp"
#include "toolbox/json.hpp"

namespace dcf::testing::station {

// The energy the station bills against what the car counted and what it saved: within this
// share, and at least 1 Wh.
inline constexpr double BILLED_SHARE = 0.005;
inline constexpr double BILLED_WH = 1.0;

// A station on the board model with OCPP on against the scripted central system in `central_dir`
// (identity CP_1), as the charge tests run it.
CarStation::Options ocpp_station_options(const std::string& central_dir);

// The first stamp at or after `from`.
std::optional<double> first_at_or_after(const std::vector<double>& stamps, double from);
// The stamp of the board's first current set-point of 0 at or after `from`; the board had
// current before it (an expectation of its own).
std::optional<double> first_zero(const std::vector<CarStation::BoardWrite>& writes, double from);

// The car's stamps that end the demand of one of its sessions: its stop request, or the end of
// the session (its summary).
std::vector<double> demand_ends(const CarStation& car);
// Every current set-point above 0 lies in a session's demand: after a pre-charge start of the car
// (`demand_starts`) and before the first end of demand that follows it; from `zero_at` on,
// nothing but 0 until the next pre-charge start.
void expect_current_only_on_demand(const std::vector<CarStation::BoardWrite>& writes,
                                   const std::vector<double>& demand_starts,
                                   const std::vector<double>& demand_ends, double zero_at);

// The energy billed for transaction `id` (meterStop - meterStart, as the central system booked
// it) against the record the station saved, and that record's energy against the car's count in
// its session `summary`, each within max(BILLED_SHARE, BILLED_WH). The bill's two ends are the
// register cut to whole Wh, so that the bill falls up to 1 Wh short of the energy between them:
// the car's count is judged against that energy itself. `uncounted_s` widens the car's side by
// what flows at the offered power in that time: where the car stopped counting before the
// station could see it (its silence, its cable pulled).
void expect_billed_as_counted(const std::vector<toolbox::Json>& record,
                              const std::string& persistent_socket, std::int64_t id,
                              const toolbox::Json& summary, double uncounted_s = 0);

// Wh that the board's set-points imply from `from` to `to` (CLOCK_MONOTONIC s): each voltage and
// current set-point held from its write to the next, as the board's output follows them.
double board_energy_wh(const std::vector<CarStation::BoardWrite>& writes, double from, double to);
// The bill of transaction `id` (meterStop - meterStart as the central system booked it) against
// the energy the board delivered, between `low` and `high` Wh: no more than max(BILLED_SHARE,
// BILLED_WH) above `high`, no more than that plus the bill's whole-Wh cut below `low`.
void expect_billed_as_delivered(const std::vector<toolbox::Json>& record, std::int64_t id,
                                double low, double high);
// The energy billed for transaction `id` against the record the station saved of the session of
// `summary` (as expect_billed_as_counted judges it), and that record's energy against
// `flowed_wh`, each within max(BILLED_SHARE, BILLED_WH): for a charge whose car stopped counting
// while the output flowed on, what the car counted and what the board's set-points imply after.
void expect_billed_as_flowed(const std::vector<toolbox::Json>& record,
                             const std::string& persistent_socket, std::int64_t id,
                             const toolbox::Json& summary, double flowed_wh);
// Transaction `next` starts at the register where transaction `previous` stopped.
void expect_meter_goes_on(const std::vector<toolbox::Json>& record, std::int64_t previous,
                          std::int64_t next);

// The stop's stamp of transaction `id` (seconds since the epoch, UTC); none without its stop.
std::optional<double> stop_stamp(const std::vector<toolbox::Json>& record, std::int64_t id);
// Every sample of a transaction on the wire lies within it: each MeterValue of the MeterValues
// that carry its id and of its stop's transactionData is stamped no earlier than its start and
// no later than its stop.
void expect_samples_within_transactions(const std::vector<toolbox::Json>& record);
// The wall time (seconds since the epoch) of a CLOCK_MONOTONIC instant of this machine.
double wall_time(double monotonic);

// The end-of-charge messages of `session` queued for the cloud in the persistent store on
// `persistent_socket`.
std::size_t end_messages(const std::string& persistent_socket, const std::string& session);

// What is left to settle after `charges` charges, "" once nothing is: nothing queued for the
// central system, no transaction cached, every charge saved (a record is saved as its session
// closes, which may come after its stop's answer).
std::string unsettled(const std::string& persistent_socket, std::size_t charges);
// Exactly one start and one stop for each of `charges` charges, and the record check of the run
// (`run` with its record, cuts and kills; its stores are read here) without a finding;
// `context` comes with a failure.
void expect_each_charge_once(ocpp_check::RunEnd run, const std::string& persistent_socket,
                             std::size_t charges, const std::string& context);

}  // namespace dcf::testing::station
