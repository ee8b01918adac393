/*
 * Runs the thread that streams DC charging parameters against fake modules and a fake power stage,
 * and checks its switching, its records, its statistics and its hold on the output. Some tests
 * call the thread's own steps directly, without starting it, while others start it and end it
 * through the shared stop event. Flag sets reach it either as a direct callback or through Redis,
 * where a test has to wait for them to arrive. Timing tests install a manual clock that the fake
 * module advances during each update, so periods are exact and no real time is needed. The clock,
 * module, charge and output are held by reference and must outlive the thread, which is why each
 * started thread is joined before its test ends.
 */
#include "src/evse/threads/send_dc_parameters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/power_derating/power_derating.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::threads {
namespace {

using namespace std::chrono_literals;
using comm_module::Quantity;
using toolbox::Json;
using whitebeet::WhitebeetFlags;

// A module whose every update takes the next scripted period on the manual clock; the updates
// named in `failures` (counted from 0) raise after they are recorded; the `last`-th update sets
// the stop event, so the loop ends after it.
class PacedModule : public dcf::testing::FakeCommModule {
 public:
  PacedModule(WhitebeetFlags& flags, dcf::testing::DeviceCalls& calls, platform::ManualClock& clock,
              toolbox::Event& stop)
      : FakeCommModule(flags, calls), _clock(clock), _stop(stop) {}

  // Needs at least one entry before the first update, as the index is capped at size() - 1. With
  // {3s, 50ms}, update 0 takes 3 s and every later one 50 ms.
  std::vector<std::chrono::nanoseconds> periods;  // the last one repeats
  std::map<size_t, std::exception_ptr> failures;
  // Counted from 1, unlike the keys of `failures`: with 5, the update with index 4 sets the stop.
  // Left at 0 it never matches, and the test has to set the stop itself.
  size_t last = 0;
  // Called with each update once its period has passed, as the car's demand would come.
  std::function<void()> on_update;

  // The order matters: time passes first, so that a demand made in `on_update` is stamped at the
  // end of the period. The stop is set before the update is recorded and before a scripted failure
  // is thrown, so the last update is still counted and may itself fail.
  void v2gEvseUpdateDcChargingParameters(const comm_module::DcChargingUpdate& p) override {
    const size_t n = _made++;
    _clock.advance(periods[std::min(n, periods.size() - 1)]);
    if (on_update) {
      on_update();
    }
    if (n + 1 == last) {
      _stop.set();
    }
    FakeCommModule::v2gEvseUpdateDcChargingParameters(p);
    if (const auto it = failures.find(n); it != failures.end()) {
      std::rethrow_exception(it->second);
    }
  }

 private:
  platform::ManualClock& _clock;
  toolbox::Event& _stop;
  // Goes up before anything can throw, so a failed update uses up its index and its failure isn't
  // raised again for the next one.
  size_t _made = 0;
};

// A module that answers each update after a millisecond, as a quick module would.
class QuickModule : public dcf::testing::FakeCommModule {
 public:
  using FakeCommModule::FakeCommModule;
  // The sleep is in real time and paces the loop, for tests that run without the manual clock.
  void v2gEvseUpdateDcChargingParameters(const comm_module::DcChargingUpdate& p) override {
    std::this_thread::sleep_for(1ms);
    FakeCommModule::v2gEvseUpdateDcChargingParameters(p);
  }
};

// Gives each test a fresh charge, output, flags and stop event, while the derating is a single
// shared instance and so is configured again in SetUp.
class DcStream : public testing::ChargingStoreTest {
 protected:
  void SetUp() override {
    ChargingStoreTest::SetUp();
    PowerDerating& derating = PowerDerating::instance();
    derating._set_power_derating_cfg(
        Json::parse(R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})"));
    // Below the 70 degree start of derating, so the derated power equals the user's power, which
    // the record test relies on.
    derating._set_cpu_temp(60.0);
    charge = std::make_unique<Charge>(0);
    output = std::make_unique<PowerOutput>(stage, *charge);
  }

  // Sets the flag again until the thread has seen a set with it.
  static void enable(WhitebeetFlags& flags, const SendDCParametersThread& thread) {
    // The inner wait gives up after 100 ms and returns false, which makes the outer one set the
    // flag again. A single set could come before the thread listens and be missed.
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      flags.set_schedules_sent(true);
      return dcf::testing::wait_until([&] { return thread.sending(); }, 100ms);
    }));
  }

  // Matches the level exactly, not as a minimum, and keeps the order in which the lines were
  // logged.
  static std::vector<std::string> messages_at(const dcf::testing::LogCapture& cap, int level) {
    std::vector<std::string> found;
    for (const auto& line : cap.lines()) {
      if (line.level == level) {
        found.push_back(line.message);
      }
    }
    return found;
  }

  // The output is declared after the charge and the stage it refers to, so it is destroyed before
  // them.
  std::unique_ptr<Charge> charge;
  WhitebeetFlags flags{dcf::testing::RedisPair::get().volatile_socket()};
  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage stage{calls};
  std::unique_ptr<PowerOutput> output;
  toolbox::Event stop;
};

// The thread is never started; the callback is called directly, so each row is judged without
// waiting.
TEST_F(DcStream, FlagSetsSwitchSendingOnceEachWay) {
  dcf::testing::FakeCommModule module(flags, calls);
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  struct Case {
    bool schedules_sent;
    bool session_stopped;
    const char* line;  // "" for none
    bool sending;
  };
  // The rows build on each other, as one thread keeps its state through all of them. Sending needs
  // schedules_sent true and session_stopped false, and a line is logged only when the state
  // changes: the third row repeats the second and stays silent.
  const Case cases[] = {
      {false, false, "", false},
      {true, false, "Enabling SendDCParametersThread", true},
      {true, false, "", true},
      {true, true, "Disabling SendDCParametersThread", false},
      {true, true, "", false},
      {false, true, "", false},
      {true, false, "Enabling SendDCParametersThread", true},
      {false, false, "Disabling SendDCParametersThread", false},
  };
  dcf::testing::LogCapture cap("SendDCParametersThread");
  for (const Case& c : cases) {
    cap.clear();
    thread._flag_change_callback(
        Json{{"set_schedules_sent", c.schedules_sent}, {"session_stopped", c.session_stopped}});
    const std::vector<std::string> expected =
        std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
    EXPECT_EQ(cap.messages(), expected) << c.schedules_sent << c.session_stopped;
    EXPECT_EQ(thread.sending(), c.sending) << c.schedules_sent << c.session_stopped;
  }
  // Both keys are required in a flag set; a missing one raises an error and isn't taken as false.
  EXPECT_THROW(thread._flag_change_callback(Json{{"session_stopped", false}}), dcf::KeyError);
}

TEST_F(DcStream, RecordTakesTheLowerPowerAndTheCurrentItAllows) {
  dcf::testing::FakeCommModule module(flags, calls);
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  struct Case {
    int user_power;
    Json ocpp_power;
    double voltage;
    Quantity max_power;
    Quantity max_current;
  };
  // The expected number type tells which source won: 22000 is an integer as set for OCPP, while
  // the derated power is a double, which is how the tie row can show its origin. The current is
  // power over voltage, 30000 / 300 = 100, but 30000 / 200 = 150 is held to 133, as are readings
  // at or below 0 V.
  const Case cases[] = {
      {40000, 22000, 400.0, std::int64_t{22000}, 55.0},
      {30000, 40000, 200.0, 30000.0, std::int64_t{133}},
      {30000, 40000, 0.0, 30000.0, std::int64_t{133}},
      {30000, 40000, -0.4, 30000.0, std::int64_t{133}},  // an idle output read just below 0 V
      {30000, 7400.5, 370.0, 7400.5, 7400.5 / 370.0},
      {30000, 30000, 300.0, 30000.0, 100.0},  // a tie keeps the derated power
  };
  auto& store = testing::charging_store();
  for (const Case& c : cases) {
    store.set_config("BASIC", "power", c.user_power, 0);
    store.set_dynamic_pty("OCPP", "max_power", c.ocpp_power, 0);
    // The mirrors follow the change notices.
    EXPECT_TRUE(dcf::testing::wait_until([&] {
      // The derated power is checked on its own because max_power can't always show that it
      // arrived: in the first row 22000 wins whatever the user's power is.
      return charge->derated_power() == c.user_power &&
             thread._get_charging_parameters().max_power == c.max_power;
    })) << c.user_power
        << " " << c.ocpp_power;
    charge->register_measures(c.voltage, 12.5);
    const comm_module::DcChargingUpdate record = thread._get_charging_parameters();
    EXPECT_EQ(record.max_power, c.max_power) << c.voltage;
    EXPECT_EQ(record.max_current, c.max_current) << c.voltage;
    // The measured voltage is passed on as it is, even -0.4; only the current limit treats such a
    // reading specially.
    EXPECT_EQ(record.present_voltage, Quantity(c.voltage));
    EXPECT_EQ(record.present_current, Quantity(12.5));
    EXPECT_EQ(record.max_voltage, Quantity(std::int64_t{1000}));
  }
  // Isolation level and status are taken from the flags when the record is built, so a change made
  // just before shows in the very next record.
  flags.isolation_level(whitebeet::IsolationLevel::VALID);
  flags.status(whitebeet::EvseStatus::SHUTDOWN);
  const comm_module::DcChargingUpdate record = thread._get_charging_parameters();
  EXPECT_EQ(record.isolation_level, static_cast<std::uint8_t>(whitebeet::IsolationLevel::VALID));
  EXPECT_EQ(record.status, static_cast<std::uint8_t>(whitebeet::EvseStatus::SHUTDOWN));
}

TEST_F(DcStream, StatisticsThresholdsOnTheManualClock) {
  platform::ManualClock clock(1'700'000'000.0, 0.0);
  platform::ScopedClock scoped(clock);
  PacedModule module(flags, calls, clock, stop);
  // Periods 0.1, 0.1 (mean exactly 0.1), 0.2 (exactly the limit), 0.201.
  module.periods = {0ms, 100ms, 100ms, 200ms, 201ms};
  module.last = 5;
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  // Switched on before the start, so the first iteration already sends, and before the log
  // capture, so the "Enabling" line isn't among the messages compared.
  thread._flag_change_callback(Json{{"set_schedules_sent", true}, {"session_stopped", false}});
  dcf::testing::LogCapture cap("SendDCParametersThread");
  thread.start();
  // Returns without a stop from the test, since the fifth update sets the stop event.
  thread.join();
  EXPECT_EQ(messages_at(cap, log::WARNING),
            (std::vector<std::string>{"Iterations are taking long time - 0.133s",
                                      "Iterations are taking long time - 0.150s",
                                      "Last iteration took long time - 0.201s"}));
  // The count includes the first update, although its period is left out of the mean.
  EXPECT_EQ(thread.time_track().count, 5);
  EXPECT_DOUBLE_EQ(thread.time_track().max_time, 0.201);
}

TEST_F(DcStream, StatisticsLineEveryHundredUpdatesAndFailedUpdatesCount) {
  platform::ManualClock clock(1'700'000'000.0, 0.0);
  platform::ScopedClock scoped(clock);
  PacedModule module(flags, calls, clock, stop);
  // The first period (since the reset) is long and not counted; then 50 ms each.
  module.periods = {3s, 50ms};
  module.last = 200;
  // Failures are placed at the very first update and around the middle, with four in a row from 49
  // to 52, to show that neither the loop nor the count is upset by them.
  module.failures = {
      {0, std::make_exception_ptr(comm_module::Warning("Module refused the command"))},
      {49, std::make_exception_ptr(comm_module::Warning("Module refused the command"))},
      {50, std::make_exception_ptr(dcf::ConnectionError("link lost"))},
      {51, std::make_exception_ptr(dcf::OSError(EPIPE, "Broken pipe"))},
      {52, std::make_exception_ptr(dcf::ValueError("status needs to be of type int"))},
  };
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  thread._flag_change_callback(Json{{"set_schedules_sent", true}, {"session_stopped", false}});
  dcf::testing::LogCapture cap("SendDCParametersThread");
  thread.start();
  thread.join();
  EXPECT_EQ(module.dc_update_count(), 200u);
  // A refusal is logged as a warning, while a lost link and other exceptions are errors. The
  // broken pipe, an OSError, is reported under the same "ConnectionError" heading as the lost
  // link.
  EXPECT_EQ(messages_at(cap, log::WARNING),
            (std::vector<std::string>{"Warning: Module refused the command",
                                      "Warning: Module refused the command"}));
  const std::vector<std::string> errors = messages_at(cap, log::ERROR);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "ConnectionError: link lost");
  EXPECT_EQ(errors[1], "ConnectionError: Broken pipe");
  EXPECT_TRUE(errors[2].starts_with("Unexpected exception: status needs to be of type int"))
      << errors[2];
  // The maximum stays at 0.050 even though the first period took 3 s, which shows that this period
  // is left out. The line is expected twice, for updates 100 and 200.
  const std::string stats = "elapsed=0.050s, mean=0.050s, max=0.050s";
  EXPECT_EQ(messages_at(cap, log::INFO),
            (std::vector<std::string>{"Starting SendDCParametersThread thread", stats, stats,
                                      "SendDCParametersThread finished"}));
  EXPECT_EQ(thread.time_track().count, 200);
}

// The record notes when the stream was switched on and each answered update; an update the
// module leaves unanswered is warned about and sent again at once by the next iteration.
TEST_F(DcStream, TheStreamsAgeRestartsWithEachAnsweredUpdate) {
  platform::ManualClock clock(1'700'000'000.0, 0.0);
  platform::ScopedClock scoped(clock);
  dcf::testing::FakeCommModule module(flags, calls);
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  dcf::testing::LogCapture cap("SendDCParametersThread");
  // Before the first switch-on there is no age at all, which differs from an age of 0.
  EXPECT_EQ(charge->dc_stream_age(), std::nullopt);
  thread._flag_change_callback(Json{{"set_schedules_sent", true}, {"session_stopped", false}});
  EXPECT_EQ(charge->dc_stream_age(), 0.0);
  clock.advance(0.25);
  calls.fail("v2gEvseUpdateDcChargingParameters(",
             std::make_exception_ptr(dcf::TimeoutError("Frame reception timed out")));
  // Called directly on this thread, so the clock moves only between the steps. The timeout is
  // handled inside the call and doesn't reach the test.
  thread._send_dc_charging_parameters_update();
  // The unanswered update leaves the age running from the switch-on. After another 0.15 s it would
  // be 0.40, but the answered update sets it back to 0.
  EXPECT_EQ(charge->dc_stream_age(), 0.25);
  EXPECT_EQ(messages_at(cap, log::WARNING),
            std::vector<std::string>{
                "DC parameter update unanswered: Frame reception timed out. Sending again"});
  calls.clear_failures();
  clock.advance(0.15);
  thread._send_dc_charging_parameters_update();
  EXPECT_EQ(charge->dc_stream_age(), 0.0);
  // The unanswered update counts as made, too.
  EXPECT_EQ(module.dc_update_count(), 2u);
}

// The stream holds the output to its bounds before each update, 0.1 s apart here: a car silent
// from its start request on gets 0 A at the first update past the silence bound and is told to
// stop; a stop that the car, asking on, does not follow reaches 0 A at the first update at the
// end of its grace. The updates go on either way, carrying the stop to the car.
TEST_F(DcStream, ASilentCarOrAStopNotFollowedBringsTheOutputToZeroBeforeTheNextUpdate) {
  struct Case {
    const char* name;
    bool car_asks;      // a demand with every update
    bool stop_decided;  // with the start request
    std::size_t updates_before;
    const char* line;
    bool car_told;  // told to stop by the stream
  };
  // Time is 0.1 s times the updates made, and the bounds are checked before each update. Silence
  // must exceed 0.5 s, so at 0.5 the sixth update still goes out and the zero comes at 0.6, after
  // six. The stop's grace ends at 0.5 itself, so the zero comes after five.
  const Case cases[] = {
      {"silent", false, false, 6, "No current demand of the car for 0.5 s: output to 0 A", true},
      {"stop not followed", true, true, 5,
       "The car did not stop within 0.5 s of the station's stop: output to 0 A", false},
  };
  charge->start();
  output->demand_phase(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock(1'700'000'000.0, 0.0);
    platform::ScopedClock scoped(clock);
    // Charge and output are shared by both cases, so the output is rearmed and the stop event, set
    // by the previous case's last update, is cleared. Otherwise the second thread would find the
    // stop already set.
    output->rearm();
    stop.clear();
    PacedModule module(flags, calls, clock, stop);
    module.periods = {100ms};
    module.last = 10;
    if (c.car_asks) {
      // Each demand comes at the end of a period, just before the next check, so the silence bound
      // can't be what brings this case to zero.
      module.on_update = [&] { output->follow(400, 50); };
    }
    // Taken from the manual clock after it was installed; a real time stamp would not fit the
    // bounds measured on it.
    output->demand_expected(clock.monotonic());
    if (c.stop_decided) {
      output->stop_due(clock.monotonic());
    }
    SendDCParametersThread thread(0, module, *charge, *output, stop);
    thread._flag_change_callback(Json{{"set_schedules_sent", true}, {"session_stopped", false}});
    // Drops the calls made while preparing the case, so the record holds only what happens once
    // the thread runs.
    calls.clear();
    dcf::testing::LogCapture cap("PowerOutput");
    thread.start();
    thread.join();
    EXPECT_EQ(cap.messages(), std::vector<std::string>{c.line});
    const std::vector<std::string> made = calls.calls();
    const auto zero = std::find(made.begin(), made.end(), "set_current(0.000000)");
    ASSERT_NE(zero, made.end());
    EXPECT_EQ(std::count(made.begin(), zero, "v2gEvseUpdateDcChargingParameters()"),
              static_cast<long>(c.updates_before));
    // The car is told beside the updates, which go on meanwhile.
    std::vector<std::string> after(zero, made.end());
    // The place of this call among the updates isn't fixed, so it is looked for and removed before
    // the rest is compared in exact order.
    const auto told = std::find(after.begin(), after.end(), "stop_ongoing_charge()");
    EXPECT_EQ(told != after.end(), c.car_told);
    if (told != after.end()) {
      after.erase(told);
    }
    // The current goes to zero before the voltage, and each is set once only. The remaining
    // updates, 10 - 6 = 4 for the silent car and 10 - 5 = 5 for the other, follow with no further
    // output call between them.
    std::vector<std::string> expected = {"set_current(0.000000)", "set_voltage(0.000000)"};
    expected.insert(expected.end(), 10 - c.updates_before, "v2gEvseUpdateDcChargingParameters()");
    EXPECT_EQ(after, expected);
  }
}

TEST_F(DcStream, NothingIsSentBeforeAFlagSetAndAStopWhileDisabledEndsTheThread) {
  QuickModule module(flags, calls);
  dcf::testing::LogCapture cap("SendDCParametersThread");
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  thread.start();
  // Waiting for the start line makes sure that the stop reaches a running thread that has not been
  // switched on.
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return cap.contains(log::INFO, "Starting SendDCParametersThread thread"); }));
  stop.set();
  thread.join();
  EXPECT_EQ(module.dc_update_count(), 0u);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Starting SendDCParametersThread thread",
                                                      "SendDCParametersThread finished"}));
  // Time spent disabled isn't counted as iterations.
  EXPECT_EQ(thread.time_track().count, 0);
}

TEST_F(DcStream, EachConnectorFollowsItsOwnFlagSets) {
  WhitebeetFlags other_flags{dcf::testing::RedisPair::get().volatile_socket()};
  dcf::testing::DeviceCalls other_calls;
  Charge other_charge(1);
  QuickModule module(flags, calls);
  QuickModule other_module(other_flags, other_calls);
  dcf::testing::FakePowerStage other_stage(other_calls);
  PowerOutput other_output(other_stage, other_charge);
  dcf::testing::LogCapture cap("SendDCParametersThread");
  // The two threads have separate modules, flags, charges and outputs, and share only the stop
  // event.
  SendDCParametersThread thread(0, module, *charge, *output, stop);
  SendDCParametersThread other(1, other_module, other_charge, other_output, stop);
  thread.start();
  other.start();

  // Connector 1 is switched on alone first; its updates give connector 0 time to react wrongly to
  // a flag set that isn't its own.
  enable(other_flags, other);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return other_module.dc_update_count() > 5; }));
  EXPECT_FALSE(thread.sending());
  EXPECT_EQ(module.dc_update_count(), 0u);

  enable(flags, thread);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return module.dc_update_count() > 5; }));
  other_flags.session_stopped(true);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !other.sending(); }));
  // Read only after the other thread has reported that it no longer sends, so that one update
  // already under way is all that may still be added.
  const size_t other_count = other_module.dc_update_count();
  const size_t count = module.dc_update_count();
  // Waits for more than five further updates of connector 0, which shows that it wasn't switched
  // off too and gives connector 1 time in which it must stay quiet.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return module.dc_update_count() > count + 5; }));
  EXPECT_TRUE(thread.sending());

  // set_schedules_sent false disables as well.
  flags.set_schedules_sent(false);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !thread.sending(); }));
  stop.set();
  thread.join();
  other.join();
  EXPECT_LE(other_module.dc_update_count(), other_count + 1);  // at most the one in flight
  const std::vector<std::string> lines = cap.messages();
  // One line per connector each way, although enable() may set the flag several times. The two
  // "Disabling" lines come from different causes: the stopped session on connector 1 and the
  // withdrawn schedules on connector 0.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Enabling SendDCParametersThread"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Disabling SendDCParametersThread"), 2);
}

}  // namespace
}  // namespace dcf::evse::threads
