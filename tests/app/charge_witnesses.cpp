/*
 * Judges a finished charge by comparing independent accounts of it: the board's set-point writes,
 * the car's trace and summary, the central system's events and the persistent store. The functions
 * keep no state between calls; the caller passes in the record, writes or summary, and what is
 * read from the store comes through its socket at the time of the call. Billing checks find the
 * transaction's stop, take meter_stop - meter_start as the bill and hold it against the saved
 * record or a computed energy. Board checks walk the writes in list order, so these and the stamp
 * lists must come oldest first. Mismatches are reported as test expectations, so calls belong
 * inside a running test.
 */
#include "tests/app/charge_witnesses.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <sstream>

#include "tests/app/central_system_record.hpp"
#include "tests/app/ocpp_record_checker.hpp"
#include "tests/app/station_namespace.hpp"

namespace dcf::testing::station {

using toolbox::Json;

CarStation::Options ocpp_station_options(const std::string& central_dir) {
  CarStation::Options options;
  options.board = true;
  options.stored = {{"cfg:BASIC.ocpp", "1"}};
  options.stored_fields = {
      {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
      {"OCPP:keys", "ID", "CP_1"}};
  options.central_system = StationCentralSystem{central_dir};
  return options;
}

// Returns the first match in list order, which is the earliest stamp only if `stamps` ascends.
std::optional<double> first_at_or_after(const std::vector<double>& stamps, double from) {
  for (double stamp : stamps) {
    if (stamp >= from) {
      return stamp;
    }
  }
  return std::nullopt;
}

std::optional<double> first_zero(const std::vector<CarStation::BoardWrite>& writes, double from) {
  // Holds the last current set-point before `from`. It stays 0 when there was none, so a zero
  // found later then fails the expectation but is still returned. Writes above 0 from `from` on
  // are passed over: with 500 at 9 s, 300 at 11 s and 0 at 12 s, `from` = 10 gives 12.
  int before = 0;
  for (const CarStation::BoardWrite& write : writes) {
    if (write.reg != "current_set") {
      continue;
    }
    if (write.stamp < from) {
      before = write.value;
    } else if (write.value == 0) {
      EXPECT_GT(before, 0) << "no current before " << from;
      return write.stamp;
    }
  }
  return std::nullopt;
}

std::vector<double> demand_ends(const CarStation& car) {
  std::vector<double> ends = car.traced("< 27 8a");
  // A session that ends without a stop request leaves only its summary as an end. A session with
  // both adds two stamps, which does no harm because the earlier one already ends the demand.
  const std::vector<double> sessions = car.traced("car {");
  ends.insert(ends.end(), sessions.begin(), sessions.end());
  std::sort(ends.begin(), ends.end());
  return ends;
}

void expect_current_only_on_demand(const std::vector<CarStation::BoardWrite>& writes,
                                   const std::vector<double>& demand_starts,
                                   const std::vector<double>& demand_ends, double zero_at) {
  for (const CarStation::BoardWrite& write : writes) {
    if (write.reg != "current_set" || write.value == 0) {
      continue;
    }
    // The latest pre-charge start before the write, and whether its demand has ended since.
    std::optional<double> start;
    // The last start not after the write wins, which relies on ascending stamps.
    for (double stamp : demand_starts) {
      if (stamp <= write.stamp) {
        start = stamp;
      }
    }
    // Only an end later than the chosen start counts, so an earlier session's end cannot close
    // this one. With starts 10 and 50 and ends 30 and 31, current at 20 or 55 passes and current
    // at 30 fails.
    const bool ended =
        start && std::any_of(demand_ends.begin(), demand_ends.end(),
                             [&](double end) { return end > *start && end <= write.stamp; });
    EXPECT_TRUE(start && !ended) << "current " << write.value << " at " << write.stamp
                                 << " outside the car's demand";
    // Stricter than the demand check from the zero on: with a start at 10, an end at 30 and
    // `zero_at` 25, current at 27 lies within the demand and still fails, until a start at 25 or
    // later reopens the output.
    EXPECT_FALSE(write.stamp >= zero_at && (!start || *start < zero_at))
        << "current " << write.value << " at " << write.stamp << " after the zero at " << zero_at;
  }
}

namespace {

// The saved record of the car's session, on the connector where it charged.
std::string record_key(const std::string& persistent_socket, const Json& summary) {
  const std::string session = summary["session_id"].get<std::string>();
  for (const char* connector : {"1", "0"}) {
    const std::string key = std::string("charge-") + connector + ":" + session;
    if (redis(persistent_socket, {"EXISTS", key}) == ":1\r\n") {
      return key;
    }
  }
  // Neither key exists; this one still gives the caller a name for its failure message.
  return "charge-0:" + session;
}

// Returns a pointer into `stops`, which must outlive its use. When an id occurs twice, the last
// event wins.
const Json* stopped_event(const std::vector<Json>& stops, std::int64_t id) {
  const Json* stopped = nullptr;
  for (const Json& event : stops) {
    if (event["id"] == id) {
      stopped = &event;
    }
  }
  return stopped;
}

// The stop of transaction `id` (the last in `stops`) billed as the saved record of `summary`'s
// session holds; that record's energy in `energy`. A fatal failure when either is missing.
void expect_billed_as_saved(const std::vector<Json>& stops, const std::string& persistent_socket,
                            std::int64_t id, const Json& summary, const Json*& stopped,
                            double& energy) {
  // Results go out through references because ASSERT_* needs a function that returns void.
  stopped = stopped_event(stops, id);
  ASSERT_NE(stopped, nullptr) << "no stop of transaction " << id;
  const double billed =
      (*stopped)["meter_stop"].get<double>() - (*stopped)["meter_start"].get<double>();
  const std::string key = record_key(persistent_socket, summary);
  const std::string saved = bulk_text(redis(persistent_socket, {"HGET", key, "energy"}));
  ASSERT_FALSE(saved.empty()) << key;
  energy = std::stod(saved);
  // The share takes over above 200 Wh: 400 Wh allows 2 Wh, 100 Wh allows the floor of 1 Wh.
  EXPECT_NEAR(billed, energy, std::max(BILLED_SHARE * energy, BILLED_WH))
      << "saved " << key << ", stopped " << stopped->dump();
}

}  // namespace

void expect_billed_as_counted(const std::vector<Json>& record, const std::string& persistent_socket,
                              std::int64_t id, const Json& summary, double uncounted_s) {
  const std::vector<Json> stops = transaction_events(record, "stopped");
  const Json* stopped = nullptr;
  double energy = 0;
  expect_billed_as_saved(stops, persistent_socket, id, summary, stopped, energy);
  // A failed ASSERT leaves only the helper, so without this return a null `stopped` would be
  // dereferenced below.
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  const double counted = summary["energy_wh"].get<double>();
  const double offered = summary["limits"]["max_power"].at(1).get<double>();
  // Uncounted time widens the tolerance both ways: 400 Wh counted, 20000 W offered and 0.9 s
  // uncounted allow 2 + 5 = 7 Wh.
  EXPECT_NEAR(energy, counted,
              std::max(BILLED_SHARE * counted, BILLED_WH) + offered * uncounted_s / 3600)
      << "the car's " << summary.dump() << "\nsaved " << record_key(persistent_socket, summary)
      << ", stopped " << stopped->dump();
}

double board_energy_wh(const std::vector<CarStation::BoardWrite>& writes, double from, double to) {
  double volts = 0;
  double amperes = 0;
  double since = from;
  double wh = 0;
  // Adds the energy of the set-points in force since the last step, clipped to the window. Writes
  // before `from` add nothing but still set the starting values; 400 V and 50 A held for 9 s add
  // 50 Wh.
  const auto hold_until = [&](double stamp) {
    const double until = std::min(stamp, to);
    if (until > since) {
      wh += volts * amperes * (until - since) / 3600;
      since = until;
    }
  };
  for (const CarStation::BoardWrite& write : writes) {
    if (write.reg != "voltage_set" && write.reg != "current_set") {
      continue;
    }
    // Must run before the new value is stored, or the past interval would be counted at the new
    // set-point.
    hold_until(write.stamp);
    (write.reg == "voltage_set" ? volts : amperes) = write.value / 10.0;
    since = std::max(since, write.stamp);
  }
  // The last set-points hold to the end of the window, as no later write closes their interval.
  hold_until(to);
  return wh;
}

void expect_billed_as_delivered(const std::vector<Json>& record, std::int64_t id, double low,
                                double high) {
  const std::vector<Json> stops = transaction_events(record, "stopped");
  const Json* stopped = stopped_event(stops, id);
  ASSERT_NE(stopped, nullptr) << "no stop of transaction " << id;
  const double billed =
      (*stopped)["meter_stop"].get<double>() - (*stopped)["meter_start"].get<double>();
  EXPECT_LE(billed, high + std::max(BILLED_SHARE * high, BILLED_WH))
      << "the board delivered " << low << " to " << high << " Wh; " << stopped->dump();
  // The extra 1 Wh covers the meter readings' cut: a register going from 10.0 to 20.9 bills 10 for
  // 10.9. With `low` at 100 Wh, a bill of 98 still passes.
  EXPECT_GE(billed, low - std::max(BILLED_SHARE * low, BILLED_WH) - 1.0)
      << "the board delivered " << low << " to " << high << " Wh; " << stopped->dump();
}

void expect_billed_as_flowed(const std::vector<Json>& record, const std::string& persistent_socket,
                             std::int64_t id, const Json& summary, double flowed_wh) {
  const std::vector<Json> stops = transaction_events(record, "stopped");
  const Json* stopped = nullptr;
  double energy = 0;
  expect_billed_as_saved(stops, persistent_socket, id, summary, stopped, energy);
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  // Compares the saved energy, not the bill, so the whole-Wh cut needs no allowance here. The bill
  // is tied to the flow only through the record and may differ from it by both tolerances
  // together.
  EXPECT_NEAR(energy, flowed_wh, std::max(BILLED_SHARE * flowed_wh, BILLED_WH))
      << "flowed " << flowed_wh << " Wh\nsaved " << record_key(persistent_socket, summary)
      << ", stopped " << stopped->dump() << "\nthe car's " << summary.dump();
}

void expect_meter_goes_on(const std::vector<Json>& record, std::int64_t previous,
                          std::int64_t next) {
  const std::vector<Json> stops = transaction_events(record, "stopped");
  const Json* before = stopped_event(stops, previous);
  const Json* after = stopped_event(stops, next);
  ASSERT_NE(before, nullptr) << "no stop of transaction " << previous;
  ASSERT_NE(after, nullptr) << "no stop of transaction " << next;
  // Exact equality, with both readings taken from stop events, so both transactions must already
  // have stopped.
  EXPECT_EQ((*after)["meter_start"], (*before)["meter_stop"]) << before->dump() << "\n"
                                                              << after->dump();
}

// An event whose stop time is not a string is passed over, which can leave the result empty even
// though the stop exists.
std::optional<double> stop_stamp(const std::vector<Json>& record, std::int64_t id) {
  for (const Json& event : transaction_events(record, "stopped")) {
    if (event["id"] == id && event["stop_time"].is_string()) {
      return ocpp_check::utc_seconds(event["stop_time"].get<std::string>());
    }
  }
  return std::nullopt;
}

void expect_samples_within_transactions(const std::vector<Json>& record) {
  const std::vector<Json> meter_values = calls_received(record, "MeterValues");
  for (const Json& stopped : transaction_events(record, "stopped")) {
    if (stopped["given"] != true) {
      continue;
    }
    const auto start = ocpp_check::utc_seconds(stopped["start_time"].get<std::string>());
    const auto stop = ocpp_check::utc_seconds(stopped["stop_time"].get<std::string>());
    // A start or stop time that cannot be read ends the whole check, including the transactions
    // still to come.
    ASSERT_TRUE(start && stop) << stopped.dump();
    const auto expect_within = [&](const Json& meter_value, const std::string& where) {
      const auto stamp = ocpp_check::utc_seconds(meter_value.value("timestamp", ""));
      // Both bounds are inclusive, and a sample without a readable stamp fails instead of being
      // skipped.
      EXPECT_TRUE(stamp && *stamp >= *start && *stamp <= *stop)
          << where << " of transaction " << stopped["id"] << " stamped "
          << meter_value.value("timestamp", "") << ", the transaction from "
          << stopped["start_time"] << " to " << stopped["stop_time"];
    };
    if (stopped["transaction_data"].is_array()) {
      for (const Json& meter_value : stopped["transaction_data"]) {
        expect_within(meter_value, "the stop's transactionData");
      }
    }
    for (const Json& payload : meter_values) {
      // A payload without a transactionId yields null here and so matches no numeric id; samples
      // taken outside a transaction are not judged.
      if (payload.value("transactionId", Json()) == stopped["id"]) {
        for (const Json& meter_value : payload["meterValue"]) {
          expect_within(meter_value, "a MeterValues");
        }
      }
    }
  }
}

double wall_time(double monotonic) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const double now = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
  // Subtracts the instant's age from the present wall time: an instant of 47 s, read when the
  // monotonic clock shows 50 s and the wall clock 1000 s, gives 997 s. A wall clock set in between
  // shifts the result.
  return now - (monotonic_now() - monotonic);
}

std::size_t end_messages(const std::string& persistent_socket, const std::string& session) {
  std::size_t found = 0;
  const std::string queued = redis(persistent_socket, {"LRANGE", "cloud_iot-0:backlog", "0", "-1"});
  // Scans the raw reply, where each list element ends in CRLF. The session must follow the command
  // name within the same element, and jumping to the element's end counts it once even if the name
  // recurs. Two queued messages for one session count as 2, which lets a caller notice duplicates.
  for (std::size_t at = 0; (at = queued.find("EndChargeCommand", at)) != std::string::npos;) {
    const std::size_t end = queued.find("\r\n", at);
    found += queued.substr(at, end - at).find(session) != std::string::npos;
    at = end;
  }
  return found;
}

std::string unsettled(const std::string& persistent_socket, std::size_t charges) {
  ocpp_check::RunEnd stored;
  // Reads the store afresh on each call, so a caller can poll until the result is empty.
  ocpp_check::read_store(persistent_socket, stored);
  std::string left;
  if (!stored.outbound_queue.empty()) {
    left += "queued: " + stored.outbound_queue.dump() + "\n";
  }
  for (const ocpp_check::CutTransaction& cached :
       ocpp_check::cached_transactions(persistent_socket)) {
    left += "cached: " + cached.record.dump() + "\n";
  }
  // Only too few saved charges count as unsettled; a surplus is not reported here.
  if (stored.saved_charges.size() < charges) {
    left += std::to_string(stored.saved_charges.size()) + " charge(s) saved\n";
  }
  return left;
}

void expect_each_charge_once(ocpp_check::RunEnd run, const std::string& persistent_socket,
                             std::size_t charges, const std::string& context) {
  // Fills the by-value copy of `run`, so the caller's own stays as it was. It must come before the
  // check, which judges the record together with the stores.
  ocpp_check::read_store(persistent_socket, run);
  EXPECT_EQ(ocpp_check::describe(ocpp_check::check(run)), "") << ocpp_check::summary(run) << "\n"
                                                              << context;
  EXPECT_EQ(transaction_events(run.record, "started").size(), charges);
  for (const Json& stopped : transaction_events(run.record, "stopped")) {
    EXPECT_EQ(stopped["starts"], 1) << stopped.dump();
    EXPECT_EQ(stopped["stops"], 1) << stopped.dump();
  }
}

}  // namespace dcf::testing::station
