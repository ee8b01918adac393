// The meter values manager's configuration, its key callbacks, the restarts of its worker
// threads and their interruptible sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "meter_values_fixture.hpp"
#include "platform/clock.hpp"

namespace dcf::ocpp16::testing {
namespace {

using M = Measurand;
// The default of all four measurand lists, as the test of the defaults below shows.
constexpr M kEnergy = M::energy_active_import_register;

// The list is computed from the configuration alone, so no charge point or server is needed and
// this is a plain TEST.
TEST(MeterConfigTest, StoringListFollowsTheClockAlignedInterval) {
  struct Case {
    MeterConfig config;
    std::vector<M> storing;
  };
  // The fields are, in order, the clock-aligned interval, the sample interval, then the aligned,
  // sampled, stop-aligned and stop-sampled lists. Interval 0 yields the stop-sampled list, here
  // {soc}. Interval 900 yields the aligned list followed by the stop-aligned one, duplicates kept:
  // {energy, voltage} and {energy} give three entries. The last case shows that two empty aligned
  // lists do not fall back to the stop-sampled one.
  const std::vector<Case> cases = {
      {{0, 60, {kEnergy}, {kEnergy}, {kEnergy}, {M::soc}}, {M::soc}},
      {{900, 60, {kEnergy, M::voltage}, {kEnergy}, {kEnergy}, {M::soc}},
       {kEnergy, M::voltage, kEnergy}},
      {{0, 60, {kEnergy}, {kEnergy}, {kEnergy}, {}}, {}},
      {{900, 60, {}, {kEnergy}, {}, {kEnergy}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.meter_values_aligned_storing(), c.storing) << c.config.repr();
  }
}

// Nothing is stored before build(), so the values come from the defaults. With the clock-aligned
// interval at 0, the storing list is the stop-sampled one.
TEST_F(MeterValuesTest, ReadsTheSixKeysWithTheirDefaults) {
  MeterValuesManager& manager = build();
  const MeterConfig defaults{0, 60, {kEnergy}, {kEnergy}, {kEnergy}, {kEnergy}};
  EXPECT_EQ(*manager.meter_config(), defaults);
  EXPECT_EQ(manager.meter_config()->meter_values_aligned_storing(), std::vector<M>{kEnergy});

  // Read first, then reported by the constructor, both with the same configuration.
  const std::vector<std::string> config_lines = lines_with("_get_meter_config| meter_config: ");
  const std::vector<std::string> constructor_lines =
      lines_with("MeterValuesManager| meter_config: ");
  // These must be ASSERTs, since indexing [0] below would be undefined on an empty vector. The
  // count of one also shows that construction reads the configuration a single time.
  ASSERT_EQ(config_lines.size(), 1u);
  ASSERT_EQ(constructor_lines.size(), 1u);
  EXPECT_EQ(constructor_lines[0], "MeterValuesManager| meter_config: " + defaults.repr());
  EXPECT_EQ(config_lines[0], "_get_meter_config| meter_config: " + defaults.repr());
  // Both searches run over this one vector, because iterators can be ordered only within the same
  // container.
  const std::vector<std::string> all = log.messages();
  EXPECT_LT(std::find(all.begin(), all.end(), config_lines[0]),
            std::find(all.begin(), all.end(), constructor_lines[0]));
  // The checks above use repr() for their expected text and would accept a changed format, so the
  // text itself is spelled out here.
  EXPECT_EQ(defaults.repr(),
            "MeterConfig(clock_aligned_data_interval=0, meter_values_sample_interval=60, "
            "meter_values_aligned_data=[Measurand.energy_active_import_register], "
            "meter_values_sampled_data=[Measurand.energy_active_import_register], "
            "stop_txn_aligned_data=[Measurand.energy_active_import_register], "
            "stop_txn_sampled_data=[Measurand.energy_active_import_register])");
}

// "0900" is read as decimal 900 despite its leading zero, and "none" gives an empty list. As the
// interval is not 0, the storing list joins the two aligned lists, and Energy appears in it twice.
TEST_F(MeterValuesTest, ReadsTextIntervalsAndListsAsStored) {
  put("ClockAlignedDataInterval", "0900");
  put("MeterValueSampleInterval", "0");
  put("MeterValuesAlignedData", "Energy.Active.Import.Register,Voltage");
  put("StopTxnAlignedData", "Energy.Active.Import.Register");
  put("MeterValuesSampledData", "");
  put("StopTxnSampledData", "none");
  MeterValuesManager& manager = build();
  const MeterConfig expected{900, 0, {kEnergy, M::voltage}, {kEnergy}, {kEnergy}, {}};
  EXPECT_EQ(*manager.meter_config(), expected);
  EXPECT_EQ(manager.meter_config()->meter_values_aligned_storing(),
            (std::vector<M>{kEnergy, M::voltage, kEnergy}));
}

// The writes go through the store's own setter, so the refresh has to come from the key callbacks
// and not from a call by the test. build() comes first because it registers the manager and fills
// in missing keys, which *stored(key) relies on.
TEST_F(MeterValuesTest, EveryWriteOfTheSixKeysRefreshesOnceAndNoOtherKeyDoes) {
  quiet_keys();
  build();
  for (const char* key :
       {"MeterValuesAlignedData", "MeterValuesSampledData", "StopTxnAlignedData",
        "StopTxnSampledData", "ClockAlignedDataInterval", "MeterValueSampleInterval"}) {
    log.clear();
    // The value stored already: a write of an unchanged value refreshes too.
    store()._set_ocpp_key(key, toolbox::Json(*stored(key)));
    // Checked without waiting: the refresh runs inside the write and has logged its line by the
    // time the setter returns.
    EXPECT_EQ(lines_with("refresh|"), std::vector<std::string>{"refresh| refreshing MeterConfig"})
        << key;
  }
  log.clear();
  // The counter-check: a key outside the six must leave the manager alone.
  store()._set_ocpp_key("HeartbeatInterval", toolbox::Json(30));
  EXPECT_TRUE(lines_with("refresh|").empty());
}

// The lines of one restart of `keyword`, as refresh writes them.
std::vector<std::string> restart_lines(const std::string& keyword) {
  // The order is the rule for a restart: set the stop event, join the old thread, then start the
  // new one and clear the event. The "_stop_clock_aligned|" prefix is used for all three threads,
  // not just clock_aligned.
  return {"refresh| resetting " + keyword,
          "_stop_clock_aligned| stopping thread " + keyword,
          "_stop_clock_aligned| stop event set " + keyword,
          "_stop_clock_aligned| joined thread " + keyword,
          "_start_thread| starting thread " + keyword,
          "_start_thread| stop event cleared " + keyword};
}

// Quiet keys make each restarted worker end soon, until a case stores a nonzero interval. A
// restart must follow from a changed field, not from a write as such.
TEST_F(MeterValuesTest, RefreshRestartsExactlyTheThreadsOfTheChangedFields) {
  quiet_keys();
  MeterValuesManager& manager = build();
  struct Case {
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> restarted;  // in the order of the restarts
  };
  // The cases build on each other, since stored keys stay from one to the next. "00" changes
  // nothing because quiet_keys() left a 0. The last case takes the sample interval from 30 to 0,
  // the stop-aligned list from Voltage to SoC and the clock-aligned interval from 900 to 0. Its
  // writes begin with the sampling key, but the restarts still come as clock_aligned,
  // clock_aligned_storing, sampled.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"MeterValueSampleInterval", "00"}}, {}},  // the same number
      {{{"ClockAlignedDataInterval", "900"}}, {"clock_aligned"}},
      {{{"MeterValuesAlignedData", "Voltage"}}, {"clock_aligned_storing"}},
      {{{"StopTxnAlignedData", "Voltage"}}, {"clock_aligned_storing"}},
      {{{"MeterValuesSampledData", "Voltage"}}, {"sampled"}},
      {{{"StopTxnSampledData", "Voltage"}}, {"sampled"}},
      {{{"MeterValueSampleInterval", "30"}}, {"sampled"}},
      {{{"MeterValueSampleInterval", "0"},
        {"StopTxnAlignedData", "SoC"},
        {"ClockAlignedDataInterval", "0"}},
       {"clock_aligned", "clock_aligned_storing", "sampled"}},
  };
  for (const Case& c : cases) {
    for (const auto& [key, text] : c.writes) {
      put(key, text);
    }
    // Drops what was logged up to here, so that `seen` starts with the refresh of this case.
    log.clear();
    manager.refresh();
    std::vector<std::string> expected = {"refresh| refreshing MeterConfig"};
    for (const std::string& keyword : c.restarted) {
      const std::vector<std::string> lines = restart_lines(keyword);
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    std::vector<std::string> seen;
    // True from a thread's first stopping line until its joined line. A second stopping line in
    // between is skipped, and the reset at the join lets the next thread's line count again.
    bool stopping = false;
    for (const std::string& line : log.messages()) {
      // A worker asleep when stopped writes the same stopping line as _stop_thread, at any
      // moment before the join ends.
      if (line.find("| stopping thread ") != std::string::npos) {
        if (stopping) {
          continue;
        }
        stopping = true;
      } else if (line.find("| joined thread ") != std::string::npos) {
        stopping = false;
      }
      // Keeps the lines refresh() writes in a fixed order. The workers' own lines, such as those
      // of _sampled_loop, arrive at moments that vary from run to run and would make the
      // comparison unstable.
      for (const char* prefix : {"refresh|", "_stop_clock_aligned|", "_start_thread|"}) {
        if (line.rfind(prefix, 0) == 0) {
          seen.push_back(line);
        }
      }
    }
    EXPECT_EQ(seen, expected) << (c.writes.empty() ? "no change" : c.writes[0].first);
    // The configuration kept by the manager must equal a fresh read of the keys, also when nothing
    // was restarted.
    EXPECT_EQ(*manager.meter_config(), manager._get_meter_config());
  }
}

TEST_F(MeterValuesTest, AnIntervalSetToZeroEndsTheNewSampledThreadAtOnce) {
  MeterValuesManager& manager = build();  // sampling every 60 s, its thread asleep
  // Waits for a first cycle, so that the change below meets a thread that is really running and
  // the old thread's start is already in the log.
  ASSERT_TRUE(eventually([&] { return !lines_with("_sampled_loop| at ").empty(); }));
  EXPECT_EQ(store().change_configuration("MeterValueSampleInterval", toolbox::Json("0")),
            ocpp::v16::ConfigurationStatus::accepted);
  // Holds as soon as change_configuration returns, because the refresh is part of the write. The
  // new thread logs its end in its own time, so that line is waited for instead.
  EXPECT_EQ(manager.meter_config()->meter_values_sample_interval, 0);
  EXPECT_TRUE(eventually([&] {
    return lines_with("_sampled_loop| meter_values_sample_interval == 0, stopping").size() == 1;
  }));
  // One start comes from build() and one from the restart.
  EXPECT_EQ(lines_with("_sampled_loop| starting").size(), 2u);
}

TEST_F(MeterValuesTest, SleepsOnTheWallClockInSlicesOfAtMostTenSeconds) {
  quiet_keys();
  MeterValuesManager& manager = build();
  // The sampled worker logs this line when it finds its interval at 0. Waiting for it before the
  // clock is replaced keeps that worker from running on the manual clock.
  ASSERT_TRUE(eventually([&] { return !lines_with("_sampled_loop| meter_values").empty(); }));
  platform::ManualClock clock;
  // Waits on an event move this clock forward instead of blocking, so sleeps of 25 seconds take no
  // real time and can be compared exactly.
  clock.set_event_waits_advance(true);
  platform::ScopedClock scoped(clock);
  const auto now = [&] { return clock.system_now(); };
  using std::chrono::milliseconds;
  using std::chrono::seconds;

  struct Case {
    const char* name;
    std::optional<std::int64_t> interval;
    std::optional<seconds> from_now;  // the end time, from now
    std::vector<double> sleeps;
  };
  // An interval of 25 is slept as 10, 10 and 5. With both bounds the end time decides when to stop
  // while the interval caps the slice: interval 5 and an end in 12 s give 5, 5 and 2. An end
  // already past, an interval of 0 or no bound at all sleeps nothing.
  const std::vector<Case> cases = {
      {"interval 25", 25, std::nullopt, {10.0, 10.0, 5.0}},
      {"interval 4", 4, std::nullopt, {4.0}},
      {"end time in 25 s", std::nullopt, seconds(25), {10.0, 10.0, 5.0}},
      {"end time wins over the interval", 5, seconds(12), {5.0, 5.0, 2.0}},
      {"end time in the past", std::nullopt, seconds(-3), {}},
      {"interval 0", 0, std::nullopt, {}},
      {"nothing", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    clock.clear_sleeps();
    log.clear();
    const double start = clock.time();
    std::optional<std::chrono::system_clock::time_point> until;
    // Worked out anew for each case, because the manual clock keeps the time that earlier cases
    // slept.
    if (c.from_now) {
      until = now() + *c.from_now;
    }
    // False means that the time ran out, true that a stop was requested.
    EXPECT_FALSE(manager._sleep_or_stop(SAMPLED_KW, c.interval, until)) << c.name;
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.name;
    double slept = 0;
    for (const double s : c.sleeps) {
      slept += s;
    }
    EXPECT_DOUBLE_EQ(clock.time() - start, slept) << c.name;
    EXPECT_TRUE(lines_with("_stop_clock_aligned|").empty()) << c.name;
  }

  // A fraction of a second left is slept, not spun.
  clock.clear_sleeps();
  EXPECT_FALSE(manager._sleep_or_stop(SAMPLED_KW, std::nullopt, now() + milliseconds(2500)));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2.5}));

  // A set stop event ends the wait before any slice; with neither bound it is only read.
  manager._stop_thread(SAMPLED_KW);
  clock.clear_sleeps();
  log.clear();
  EXPECT_TRUE(manager._sleep_or_stop(SAMPLED_KW, 25));
  EXPECT_TRUE(manager._sleep_or_stop(SAMPLED_KW));
  EXPECT_TRUE(clock.sleeps().empty());
  // The log was cleared after _stop_thread wrote its own line, so this one comes from the sleep
  // calls. Two of them return true, yet a single line appears.
  EXPECT_EQ(lines_with("_stop_clock_aligned|"),
            std::vector<std::string>{"_stop_clock_aligned| stopping thread sampled"});
}

// Runs on the real clock, where the first slice would last 10 seconds. The stop comes from another
// thread after about 100 ms and must wake the wait inside that slice. If it comes before the sleep
// begins, the result is the same.
TEST_F(MeterValuesTest, AStopDuringASliceEndsTheSleep) {
  quiet_keys();
  MeterValuesManager& manager = build();
  ASSERT_TRUE(eventually([&] { return !lines_with("_sampled_loop| meter_values").empty(); }));
  log.clear();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    manager._stop_thread(SAMPLED_KW);
  });
  EXPECT_TRUE(manager._sleep_or_stop(SAMPLED_KW, 25));
  // Joined before the log is read, so that the stopper has written its lines. A std::thread
  // destroyed while still joinable would also terminate the program.
  stopper.join();
  // One line is from _stop_thread and one from the interrupted sleep.
  EXPECT_EQ(lines_with("_stop_clock_aligned| stopping thread sampled").size(), 2u);
}

// The second stop finds a thread already joined. It must still write its three lines and return,
// because a restart goes through the same stop even when the worker has long ended.
TEST_F(MeterValuesTest, StoppingAnEndedThreadWritesItsLinesAndReturns) {
  quiet_keys();
  MeterValuesManager& manager = build();
  manager._stop_thread(CLOCK_ALIGNED_KW);
  log.clear();
  manager._stop_thread(CLOCK_ALIGNED_KW);
  EXPECT_EQ(lines_with("_stop_clock_aligned|"),
            (std::vector<std::string>{"_stop_clock_aligned| stopping thread clock_aligned",
                                      "_stop_clock_aligned| stop event set clock_aligned",
                                      "_stop_clock_aligned| joined thread clock_aligned"}));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
