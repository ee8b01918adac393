// Clock-aligned meter values: the interval bounds, the sample store, the values worked out over a
// window, the loop that queues them at every interval end (on the manual clock), the aligned
// meter data of StopTransaction and the MeterValues of a TriggerMessage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meter_values_fixture.hpp"
#include "ocpp/charge_point.hpp"
#include "ocpp/messages.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/connection_pair.hpp"

namespace dcf::ocpp16::testing {
namespace {

using namespace std::chrono_literals;
using M = Measurand;
using L = Location;
using ocpp::v16::MeterValue;
using ocpp::v16::ReadingContext;
using ocpp::v16::SampledValue;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

// A day of the tests, UTC.
constexpr std::chrono::sys_days kDay = std::chrono::year{2026} / 3 / 5;

TimePoint at(std::chrono::hours h, std::chrono::minutes m, std::chrono::duration<double> s = 0s,
             int days_later = 0) {
  return TimePoint(kDay + std::chrono::days(days_later)) + h + m +
         std::chrono::duration_cast<system_clock::duration>(s);
}

double seconds_of(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The request as its frame carries it passes the MeterValues schema of the build.
void expect_valid(const call::MeterValuesPayload& request) {
  ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
  ocpp::Call frame{"1", "MeterValues", ocpp::to_wire_payload(request.to_field_dict())};
  EXPECT_NO_THROW(ocpp::validate_payload(frame, "1.6")) << frame.to_json();
}

TEST(IntervalBoundsTest, SlicesCountFromUtcMidnight) {
  struct Case {
    std::int64_t interval;
    TimePoint now;
    TimePoint start;
    TimePoint end;
  };
  const std::vector<Case> cases = {
      {900, at(10h, 7min, 30s), at(10h, 0min), at(10h, 15min)},
      {900, at(10h, 14min, 59.999999s), at(10h, 0min), at(10h, 15min)},
      {900, at(10h, 15min), at(10h, 15min), at(10h, 30min)},  // a boundary starts the next
      {900, at(23h, 59min, 59.5s), at(23h, 45min), at(0h, 0min, 0s, 1)},
      {86'400, at(13h, 0min), at(0h, 0min), at(0h, 0min, 0s, 1)},
      {25'200, at(22h, 0min), at(21h, 0min), at(4h, 0min, 0s, 1)},
      {25'200, at(0h, 30min, 0s, 1), at(0h, 0min, 0s, 1), at(7h, 0min, 0s, 1)},
  };
  for (const Case& c : cases) {
    const TimeBounds bounds = MeterValuesManager::interval_bounds(c.now, c.interval);
    EXPECT_EQ(bounds.first, c.start) << format_time(c.now) << " / " << c.interval;
    EXPECT_EQ(bounds.second, c.end) << format_time(c.now) << " / " << c.interval;
  }
  EXPECT_THROW(MeterValuesManager::interval_bounds(at(10h, 0min), 0), ValueError);
}

// A measurer whose energy register counts up by one at every reading.
class CountingMeasurer : public dcf::testing::RecordingMeasurer {
 public:
  ReadingMap get_energy_active_import(std::int64_t connector_id) override {
    RecordingMeasurer::get_energy_active_import(connector_id);
    return {{L::outlet, std::int64_t{++_count}}};
  }
  std::int64_t count() const { return _count; }

 private:
  std::atomic<std::int64_t> _count{0};
};

TEST_F(MeterValuesTest, StoresEachPassUnderItsTimeForConnectorsOneToN) {
  put("ClockAlignedDataInterval", "900");
  put("MeterValuesAlignedData", "Energy.Active.Import.Register,Temperature,Voltage");
  put("StopTxnAlignedData", "Energy.Active.Import.Register");
  put("MeterValueSampleInterval", "0");
  CountingMeasurer ma;
  MeterValuesManager& manager = build(&ma);
  manager._stop_thread(CLOCK_ALIGNED_STORING_KW);
  manager._stop_thread(CLOCK_ALIGNED_KW);
  manager._init_clock_aligned_dict();
  ma.clear_calls();
  log.clear();
  const std::int64_t base = ma.count();  // the worker may have made its first pass

  manager.store_clock_aligned_values(at(10h, 0min));
  manager.store_clock_aligned_values(at(10h, 0min, 30s));
  const ClockAlignedValues store = manager.clock_aligned_values();
  ASSERT_EQ(store.size(), 2u);  // connectors 1 and 2, never 0
  for (std::size_t i = 0; i < 2; ++i) {
    const ConnectorSamples& connector = store[i];
    EXPECT_EQ(connector.connector_id, static_cast<std::int64_t>(i) + 1);
    ASSERT_EQ(connector.measurands.size(), 3u);  // a measurand listed twice has one map
    EXPECT_EQ(connector.measurands[0].measurand, M::energy_active_import_register);
    EXPECT_EQ(connector.measurands[1].measurand, M::temperature);
    EXPECT_EQ(connector.measurands[2].measurand, M::voltage);
    EXPECT_TRUE(connector.measurands[1].locations.empty());  // no getter
    EXPECT_TRUE(connector.measurands[2].locations.empty());  // an empty reading
    ASSERT_EQ(connector.measurands[0].locations.size(), 1u);
    const LocationSamples& outlet = connector.measurands[0].locations[0];
    EXPECT_EQ(outlet.location, L::outlet);
    ASSERT_EQ(outlet.samples.size(), 2u);
    EXPECT_EQ(outlet.samples[0].time, at(10h, 0min));
    EXPECT_EQ(outlet.samples[1].time, at(10h, 0min, 30s));
  }
  // Read twice per connector and pass, the second reading kept: passes read 1..4 and 5..8.
  EXPECT_EQ(ma.calls_of("get_energy_active_import").size(), 8u);
  EXPECT_EQ(std::get<std::int64_t>(store[0].measurands[0].locations[0].samples[0].value), base + 2);
  EXPECT_EQ(std::get<std::int64_t>(store[1].measurands[0].locations[0].samples[1].value), base + 8);
  // The missing getter at every pass, for each connector.
  EXPECT_EQ(error_lines(),
            std::vector<std::string>(4,
                                     "store_clock_aligned_values| function not defined for "
                                     "Temperature"));

  // A failing reading costs that measurand its pass; a measurand the store was built without
  // (the list changed without a restart) gets its map on first use.
  ma.throw_on("get_voltage", 2);
  ma.set_readings(M::voltage, 1, ReadingMap{{L::outlet, 230.0}});
  put("StopTxnAlignedData", "SoC");
  manager.refresh();  // restarts the storing thread
  manager._stop_thread(CLOCK_ALIGNED_STORING_KW);
  ma.set_readings(M::soc, 1, IntegerMap{{L::ev, 40}});
  log.clear();
  manager.store_clock_aligned_values(at(10h, 1min));
  const ClockAlignedValues after = manager.clock_aligned_values();
  ASSERT_FALSE(after.empty());
  bool soc_stored = false;
  for (const MeasurandSamples& m : after[0].measurands) {
    soc_stored = soc_stored || (m.measurand == M::soc && m.locations.size() == 1);
  }
  EXPECT_TRUE(soc_stored);
  const std::vector<std::string> errors = error_lines();
  EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                         [](const std::string& e) {
                           return e.rfind(
                                      "store_clock_aligned_values| reading Voltage of "
                                      "connector 2 failed:",
                                      0) == 0;
                         }),
            errors.end());
}

// A register gives its reading at the window's end, an instant measurand its value then, an
// interval measurand the difference over the window.
TEST_F(MeterValuesTest, WorksOutEachLocationOverTheWindow) {
  put("ClockAlignedDataInterval", "900");
  put("MeterValuesAlignedData",
      "Energy.Active.Import.Register,Voltage,Current.Import,Energy.Active.Import.Interval");
  put("StopTxnAlignedData", "none");
  put("MeterValueSampleInterval", "0");
  MeterValuesManager& manager = build();
  manager._stop_thread(CLOCK_ALIGNED_STORING_KW);
  manager._stop_thread(CLOCK_ALIGNED_KW);

  constexpr M E = M::energy_active_import_register;
  constexpr M V = M::voltage;
  constexpr M I = M::current_import;
  constexpr M EI = M::energy_active_import_interval;
  struct Pass {
    TimePoint time;
    M measurand;
    Reading value;
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;  // each stores one reading at Outlet
    std::vector<std::string> expected;
    std::vector<std::string> errors;
  };
  const std::string EN = "|Energy.Active.Import.Register|Outlet|-|Wh|Sample.Clock|Raw";
  const std::string EIN = "|Energy.Active.Import.Interval|Outlet|-|Wh|Sample.Clock|Raw";
  const std::string VO = "|Voltage|Outlet|";
  const std::vector<Case> cases = {
      {"a register's reading",
       {{at(10h, 1min), E, std::int64_t{1000}},
        {at(10h, 2min), E, std::int64_t{1005}},
        {at(10h, 3min), E, std::int64_t{1012}}},
       {"1012" + EN},
       {}},
      {"stored out of time order",
       {{at(10h, 3min), E, std::int64_t{1012}},
        {at(10h, 2min), E, std::int64_t{1005}},
        {at(10h, 1min), E, std::int64_t{1000}}},
       {"1012" + EN},
       {}},
      {"one voltage sample as it was read",
       {{at(10h, 1min), V, std::int64_t{230}}},
       {"230" + VO + "-|V|Sample.Clock|Raw"},
       {}},
      {"one real energy sample", {{at(10h, 1min), E, 230.0}}, {"230.0" + EN}, {}},
      {"the last phases of an instant measurand",
       {{at(10h, 1min), I, PhaseValues{std::int64_t{10}, std::int64_t{11}, std::int64_t{12}}},
        {at(10h, 2min), I, PhaseValues{std::int64_t{12}, std::int64_t{11}, std::int64_t{10}}}},
       {"12|Current.Import|Outlet|L1|A|Sample.Clock|Raw",
        "11|Current.Import|Outlet|L2|A|Sample.Clock|Raw",
        "10|Current.Import|Outlet|L3|A|Sample.Clock|Raw"},
       {}},
      {"an interval's energy over both bounds",
       {{at(9h, 59min, 59s), EI, std::int64_t{1}},
        {at(10h, 0min), EI, std::int64_t{1000}},
        {at(10h, 7min), EI, std::int64_t{1004}},
        {at(10h, 15min), EI, std::int64_t{1010}},
        {at(10h, 15min, 1s), EI, std::int64_t{5000}}},
       {"10" + EIN},
       {}},
      {"one interval sample", {{at(10h, 1min), EI, 230.0}}, {"0.0" + EIN}, {}},
      {"small and large reals",
       {{at(10h, 1min), V, 1e-05}, {at(10h, 2min), I, 1.5e+16}},
       {"1e-05" + VO + "-|V|Sample.Clock|Raw",
        "1.5e+16|Current.Import|Outlet|-|A|Sample.Clock|Raw"},
       {}},
      {"only outside the window",
       {{at(9h, 59min), E, std::int64_t{1}}, {at(10h, 1min), V, std::int64_t{230}}},
       {"230" + VO + "-|V|Sample.Clock|Raw"},
       {"_get_meter_value_aligned| no valid values for Energy.Active.Import.Register - Outlet"}},
      {"lists mixed with numbers",
       {{at(10h, 1min), V, std::int64_t{230}},
        {at(10h, 2min), V, PhaseValues{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}}},
       {},
       {}},
      {"fewer than three phases",
       {{at(10h, 1min), V, PhaseValues{std::int64_t{230}, std::int64_t{231}}}},
       {},
       {"_get_meter_value_aligned| fewer than three phases for Voltage - Outlet"}},
  };
  for (const Case& c : cases) {
    manager._init_clock_aligned_dict();
    for (const Pass& pass : c.passes) {
      for (const M m : {E, V, I, EI}) {
        _ma.set_readings(m, 1, ReadingMap{});
      }
      _ma.set_readings(pass.measurand, 1, ReadingMap{{L::outlet, pass.value}});
      manager.store_clock_aligned_values(pass.time);
    }
    log.clear();
    const MeterValue value =
        manager.get_meter_values_aligned_data(1, at(10h, 0min), at(10h, 15min, 0.75s));
    EXPECT_EQ(rows(value), c.expected) << c.name;
    EXPECT_EQ(value.timestamp, "2026-03-05T10:15:00Z") << c.name;
    toolbox::Json meter_value = toolbox::Json::array();
    meter_value.push_back(value.to_field_dict());
    expect_valid(call::MeterValuesPayload(1, meter_value));
    EXPECT_EQ(error_lines(), c.errors) << c.name;
  }

  // No entry for the connector: an empty record stamped with the window end.
  log.clear();
  const MeterValue none = manager.get_meter_values_aligned_data(3, at(10h, 0min), at(10h, 15min));
  EXPECT_TRUE(none.sampled_value.empty());
  EXPECT_EQ(none.timestamp, "2026-03-05T10:15:00Z");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MeterValuesTest, StopTransactionAlignedDataCoverTheIntervalSoFar) {
  put("ClockAlignedDataInterval", "900");
  put("MeterValuesAlignedData", "Energy.Active.Import.Interval");
  put("StopTxnAlignedData", "Energy.Active.Import.Interval,Energy.Active.Import.Register");
  put("MeterValueSampleInterval", "0");
  MeterValuesManager& manager = build();
  manager._stop_thread(CLOCK_ALIGNED_STORING_KW);
  manager._stop_thread(CLOCK_ALIGNED_KW);
  manager._init_clock_aligned_dict();
  const std::vector<std::pair<TimePoint, std::int64_t>> samples = {
      {at(10h, 14min, 30s), 1000}, {at(10h, 15min), 1003}, {at(10h, 18min), 1007}};
  for (const auto& [time, wh] : samples) {
    for (const M m : {M::energy_active_import_interval, M::energy_active_import_register}) {
      _ma.set_readings(m, 2, ReadingMap{{L::outlet, wh}});
    }
    manager.store_clock_aligned_values(time);
  }
  // The readings of the stop's instant end the window.
  for (const M m : {M::energy_active_import_interval, M::energy_active_import_register}) {
    _ma.set_readings(m, 2, ReadingMap{{L::outlet, std::int64_t{1012}}});
  }
  platform::ManualClock clock(seconds_of(at(10h, 20min, 30s)));
  platform::ScopedClock scoped(clock);
  const std::optional<MeterValue> aligned =
      manager.get_meter_values_stop_txn_aligned(2, clock.system_now());
  ASSERT_TRUE(aligned.has_value());
  EXPECT_EQ(aligned->timestamp, "2026-03-05T10:20:30Z");
  EXPECT_EQ(rows(*aligned),
            (std::vector<std::string>{
                "9|Energy.Active.Import.Interval|Outlet|-|Wh|Transaction.End|Raw",
                "1012|Energy.Active.Import.Register|Outlet|-|Wh|Transaction.End|Raw"}));
}

// Holds the thread that sleeps on the manual clock, once the wall time has passed a limit, until
// the test lets it go: the worker under test stops at a moment the test chooses.
class SleepGate {
 public:
  void hook(platform::ManualClock& clock) {
    std::unique_lock lock(_mutex);
    if (!_limit || clock.time() <= *_limit) {
      return;
    }
    _held = true;
    _changed.notify_all();
    _changed.wait(lock, [&] { return !_held; });
  }
  // Waits until a thread is held; false when the patience ran out.
  bool wait_held() {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 60s, [&] { return _held; });
  }
  // Lets the held thread go on, to be held again after `limit` (never when none).
  void release(std::optional<double> limit) {
    std::lock_guard lock(_mutex);
    _limit = limit;
    _held = false;
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;  // guards the members below
  std::condition_variable _changed;
  std::optional<double> _limit;
  bool _held = false;
};

// The clock-aligned worker alone on a manual clock, held by the gate.
class AlignedLoopTest : public MeterValuesTest {
 protected:
  void SetUp() override {
    MeterValuesTest::SetUp();
    put("ClockAlignedDataInterval", "900");
    put("MeterValueSampleInterval", "0");
    put("MeterValuesAlignedData", "none");  // nothing to store: the storing worker ends
    put("StopTxnAlignedData", "none");
    clock.set_event_waits_advance(true);  // the worker drives the time
    clock.on_sleep([this] { gate.hook(clock); });
  }
  void TearDown() override {
    gate.release(std::nullopt);
    cp.reset();
    clock.on_sleep({});
    scoped.reset();
  }
  // Builds the charge point at `start`, its worker held once the clock passes `hold_after`.
  MeterValuesManager& start_at(TimePoint start, TimePoint hold_after) {
    clock.set_time(seconds_of(start));
    gate.release(seconds_of(hold_after));
    scoped.emplace(clock);
    return build();
  }
  // The queued MeterValues, oldest first: "<connector> <timestamp> <transaction id or ->".
  std::vector<std::string> queued() const {
    OutboundMsgHandler queue(dcf::testing::RedisPair::get().persistent_socket());
    std::vector<std::pair<long long, std::string>> found;
    for (auto& [uid, msg] : queue.msgs()) {
      if (const auto* request = msg.get<call::MeterValuesPayload>()) {
        const MeterValue value = MeterValue::from_field_dict(request->meter_value.at(0));
        found.emplace_back(
            std::stoll(uid),
            std::to_string(request->connector_id) + " " + value.timestamp + " " +
                (request->transaction_id ? std::to_string(*request->transaction_id) : "-"));
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [uid, text] : found) {
      out.push_back(std::move(text));
    }
    return out;
  }

  platform::ManualClock clock;
  SleepGate gate;
  std::optional<platform::ScopedClock> scoped;
};

TEST_F(AlignedLoopTest, QueuesOneRequestPerConnectorAtEveryIntervalEnd) {
  _ma.set_readings(M::energy_active_import_register, 1, ReadingMap{{L::outlet, std::int64_t{9}}});
  MeterValuesManager& manager = start_at(at(10h, 7min, 30s), at(10h, 30min));
  cp->tc->add_transaction(1, 31, "TAG-1", false);  // charging: still no id on clock-aligned data
  ASSERT_TRUE(gate.wait_held());
  EXPECT_EQ(queued(),
            (std::vector<std::string>{"1 2026-03-05T10:15:00Z -", "2 2026-03-05T10:15:00Z -",
                                      "1 2026-03-05T10:30:00Z -", "2 2026-03-05T10:30:00Z -"}));
  // Slept to 10:15:00 in slices of 10 s, sent, then on to 10:30:00.
  const std::vector<double> sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 46u);
  EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 45),
            std::vector<double>(45, 10.0));

  // A TriggerMessage: the connector's sampled data now, with its transaction id.
  dcf::testing::run_task(loop, manager.send_meter_values(1));
  const std::vector<std::string> all = queued();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back(), "1 " + format_time(clock.system_now()) + " 31");
  OutboundMsgHandler queue(dcf::testing::RedisPair::get().persistent_socket());
  std::optional<OCPPMsg> last;
  for (auto& [uid, msg] : queue.msgs()) {
    if (!last || std::stoll(uid) > std::stoll(last->uid)) {
      last = std::move(msg);
    }
  }
  ASSERT_TRUE(last.has_value());
  for (auto& [uid, msg] : queue.msgs()) {
    expect_valid(*msg.get<call::MeterValuesPayload>());
  }
  EXPECT_EQ(
      rows(MeterValue::from_field_dict(last->get<call::MeterValuesPayload>()->meter_value.at(0))),
      std::vector<std::string>{"9|Energy.Active.Import.Register|Outlet|-|Wh|Trigger|-"});
}

TEST_F(AlignedLoopTest, ANewIntervalLengthDropsTheIntervalInProgress) {
  MeterValuesManager& manager = start_at(at(10h, 7min, 30s), at(10h, 7min, 30s));
  ASSERT_TRUE(gate.wait_held());  // asleep at 10:07:40
  put("ClockAlignedDataInterval", "300");
  std::thread refresher([&] { manager.refresh(); });  // waits for the held worker
  const bool stop_set = eventually(
      [&] { return !lines_with("_stop_clock_aligned| stop event set clock_aligned").empty(); });
  gate.release(seconds_of(at(10h, 10min)));
  refresher.join();
  ASSERT_TRUE(stop_set);
  ASSERT_TRUE(gate.wait_held());
  EXPECT_EQ(queued(),
            (std::vector<std::string>{"1 2026-03-05T10:10:00Z -", "2 2026-03-05T10:10:00Z -"}));
}

TEST_F(AlignedLoopTest, FollowsTheWallClockForwardAndBack) {
  start_at(at(10h, 7min, 30s), at(10h, 7min, 30s));
  ASSERT_TRUE(gate.wait_held());
  // An hour forward: the awaited interval at once, then the one in progress.
  clock.set_time(seconds_of(at(11h, 7min, 40s)));
  gate.release(seconds_of(at(11h, 15min)));
  ASSERT_TRUE(gate.wait_held());
  EXPECT_EQ(queued(),
            (std::vector<std::string>{"1 2026-03-05T10:15:00Z -", "2 2026-03-05T10:15:00Z -",
                                      "1 2026-03-05T11:15:00Z -", "2 2026-03-05T11:15:00Z -"}));
  // Two hours back: it sleeps on until the clock reaches the end of its interval again.
  clock.set_time(seconds_of(at(9h, 15min, 10s)));
  gate.release(seconds_of(at(11h, 30min)));
  ASSERT_TRUE(gate.wait_held());
  const std::vector<std::string> all = queued();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], "1 2026-03-05T11:30:00Z -");
}

TEST_F(AlignedLoopTest, WithoutIntervalOnlyTriggersAreSent) {
  put("ClockAlignedDataInterval", "0");
  put("StopTxnSampledData", "none");  // nothing to store either
  MeterValuesManager& manager = start_at(at(10h, 7min, 30s), at(12h, 0min));
  dcf::testing::run_task(loop, manager.send_meter_values(2));
  EXPECT_EQ(queued(), std::vector<std::string>{"2 " + format_time(clock.system_now()) + " -"});
}

// A week of passes every 30 s: the store keeps what its readers may still ask for.
TEST_F(AlignedLoopTest, TheStoreStaysBoundedOverAWeek) {
  struct Case {
    const char* interval;
    std::size_t most;   // samples held for the two connectors at the end
    std::size_t least;  // the same
  };
  for (const Case& c : {Case{"900", 2 * (2 * 900 / 30 + 1), 2 * (900 / 30)}, Case{"0", 2, 2}}) {
    put("ClockAlignedDataInterval", c.interval);
    put("MeterValuesAlignedData", "Energy.Active.Import.Register");
    _ma.set_readings(M::energy_active_import_register, 1, ReadingMap{{L::outlet, 1.5}});
    _ma.set_readings(M::energy_active_import_register, 2, ReadingMap{{L::outlet, 2.5}});
    MeterValuesManager& manager = build();  // on the real clock
    manager._stop_thread(CLOCK_ALIGNED_KW);
    manager._stop_thread(CLOCK_ALIGNED_STORING_KW);
    clock.set_time(seconds_of(at(10h, 7min, 30s)));
    gate.release(seconds_of(at(10h, 7min, 30s, 7)));
    scoped.emplace(clock);
    manager._start_thread(CLOCK_ALIGNED_STORING_KW);
    ASSERT_TRUE(gate.wait_held()) << c.interval;
    const std::size_t count = manager.clock_aligned_sample_count();
    EXPECT_LE(count, c.most) << c.interval;
    EXPECT_GE(count, c.least) << c.interval;
    RecordProperty(std::string("samples_after_a_week_") + c.interval, std::to_string(count));
    gate.release(std::nullopt);
    cp.reset();
    scoped.reset();
  }
}

}  // namespace
}  // namespace dcf::ocpp16::testing
