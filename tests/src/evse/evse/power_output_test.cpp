#include "src/evse/power_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/stm32/stm32.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::wait_until;
using toolbox::Json;
using Lines = std::vector<std::string>;

const Json DERATING_CFG =
    Json::parse(R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})");

// A power stage that waits until the test lets it go on: in a non-zero current set-point, or at
// the start of a batch of set-points (waiting for its turn on the link).
class HeldStage : public dcf::testing::FakePowerStage {
 public:
  enum class At { current, turn };
  HeldStage(dcf::testing::DeviceCalls& calls, At at) : FakePowerStage(calls), _at(at) {}
  bool set_current(double current) override {
    if (_at == At::current && current != 0.0) {
      hold();
    }
    return FakePowerStage::set_current(current);
  }
  void begin_commands() override {
    if (_at == At::turn) {
      hold();
    }
  }
  void wait_entered() {
    std::unique_lock hold(_mutex);
    _changed.wait(hold, [this] { return _entered > 0; });
  }
  void release() {
    std::lock_guard hold(_mutex);
    _released = true;
    _changed.notify_all();
  }

 private:
  void hold() {
    std::unique_lock hold(_mutex);
    ++_entered;
    _changed.notify_all();
    _changed.wait(hold, [this] { return _released; });
  }

  const At _at;
  std::mutex _mutex;  // guards the two below
  std::condition_variable _changed;
  int _entered = 0;
  bool _released = false;
};

class PowerOutputTest : public StateTest {
 protected:
  // The user's limit and the central system's as their change notices bring them, at a
  // normal temperature.
  void limits(int user_power, int ocpp_power) {
    PowerDerating& derating = PowerDerating::instance();
    derating._set_power_derating_cfg(DERATING_CFG);
    derating._set_cpu_temp(60.0);
    charging_store().set_config("BASIC", "power", user_power, 0);
    charging_store().set_dynamic_pty("OCPP", "max_power", ocpp_power, 0);
    ASSERT_TRUE(wait_until([&] {
      return charge->evse_user_power() == user_power &&
             charge->output_limits(0).power.value() == std::min(user_power, ocpp_power);
    }));
  }
  // The car's targets (400 V, 40 A) sent to a stage held `at` a point, a stop latched meanwhile,
  // then the stage let go; what follow() returned.
  std::optional<PowerOutput::Sent> stop_while_held(HeldStage::At at) {
    limits(20000, 40000);
    HeldStage stage(calls, at);
    PowerOutput gate(stage, *charge);
    charge->start();
    gate.demand_phase(true);
    std::optional<PowerOutput::Sent> sent;
    std::thread car([&] { sent = gate.follow(400, 40); });
    stage.wait_entered();
    std::thread stop([&] { gate.stop("test"); });
    EXPECT_TRUE(wait_until([&] { return gate.stopped(); }));
    stage.release();
    car.join();
    stop.join();
    return sent;
  }
  // The current set-points sent, in order.
  Lines currents() const {
    Lines found;
    for (const auto& call : calls.calls()) {
      if (call.rfind("set_current(", 0) == 0) {
        found.push_back(call);
      }
    }
    return found;
  }
};

// Every current set-point is the car's target lowered to the station's present limits: its
// maximum current, and the smallest power limit (derated power, user's limit, central system's
// limit) at the present voltage. The temperature is the derating's: none stands for a failed
// reading after one at 80.5 °C.
TEST_F(PowerOutputTest, TheCurrentSetPointKeepsToThePresentLimits) {
  in_car_demand();
  struct Case {
    const char* name;
    int user_power;          // W
    int ocpp_power;          // W
    Json celsius;            // the derating's latest temperature
    double present_voltage;  // V measured; 0: none yet
    std::int64_t target_voltage;
    double target_current;
    double set_point;  // A
  };
  const Case cases[] = {
      {"below every limit", 20000, 40000, 60.0, 400, 400, 30, 30},
      {"the station's maximum current", 40000, 40000, 60.0, 200, 200, 150, 133},
      {"the power limit at 400 V", 20000, 40000, 60.0, 400, 400, 100, 50},
      {"the power limit at 250 V", 20000, 40000, 60.0, 250, 260, 100, 80},
      {"the power limit at 800 V", 20000, 40000, 60.0, 800, 800, 100, 25},
      {"the derated power", 40000, 40000, 80.5, 400, 400, 100, 30},
      {"the user's limit below the derated power", 10000, 40000, 77.5, 400, 400, 100, 25},
      {"the central system's limit lowest", 20000, 8000, 60.0, 400, 400, 100, 20},
      {"a failed temperature reading keeps the derating", 40000, 40000, nullptr, 400, 400, 100, 30},
      {"no voltage measured yet: the target's", 20000, 40000, 60.0, 0, 500, 100, 40},
  };
  PowerDerating& derating = PowerDerating::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limits(c.user_power, c.ocpp_power);
    if (c.celsius.is_null()) {
      derating._set_cpu_temp(80.5);
    }
    derating._set_cpu_temp(c.celsius);
    charge->register_measures(c.present_voltage, 0.0);
    calls.clear();
    const auto sent = output->follow(c.target_voltage, c.target_current);
    ASSERT_TRUE(sent.has_value());
    EXPECT_DOUBLE_EQ(sent->current, c.set_point);
    EXPECT_EQ(currents(), Lines{"set_current(" + std::to_string(c.set_point) + ")"});
    EXPECT_EQ(calls.calls().front(),
              "set_voltage(" + std::to_string(static_cast<double>(c.target_voltage)) + ")");
  }
}

// The car's targets drive the output only in its demand with its charge's record open; anything
// else, a late notification of an ended charge or a stray one before the start, gets 0 A, and the
// output is not latched by it.
TEST_F(PowerOutputTest, OutsideTheCarsDemandOrWithoutAnOpenRecordTheOutputGoesToZero) {
  limits(20000, 40000);
  struct Case {
    const char* name;
    bool started;
    bool ended;
    bool in_demand;
    bool follows;
  };
  const Case cases[] = {
      {"in demand, record open", true, false, true, true},
      {"record not started", false, false, true, false},
      {"record ended", true, true, true, false},
      {"outside the demand", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    charge->reset();
    if (c.started) {
      charge->start();
    }
    if (c.ended) {
      charge->stop();
    }
    output->demand_phase(c.in_demand);
    power_stage.set_current(40);
    calls.clear();
    EXPECT_EQ(output->follow(400, 40).has_value(), c.follows);
    EXPECT_EQ(currents(), Lines{c.follows ? "set_current(40.000000)" : "set_current(0.000000)"});
    EXPECT_FALSE(output->stopped());
  }
}

// After a stop only zero leaves, whatever fails, until the connector is rearmed by its reset.
TEST_F(PowerOutputTest, AfterAStopOnlyZeroLeavesUntilRearmed) {
  in_car_demand();
  limits(20000, 40000);
  ASSERT_TRUE(output->follow(400, 40).has_value());
  calls.fail("set_voltage(", std::make_exception_ptr(morlan::stm32::SpiException("link down")));
  EXPECT_FALSE(output->stop("test"));
  calls.clear_failures();
  calls.clear();
  EXPECT_EQ(output->follow(400, 40), std::nullopt);
  EXPECT_EQ(calls.calls(), Lines{});
  output->rearm();
  EXPECT_TRUE(output->follow(400, 40).has_value());
  EXPECT_EQ(currents(), Lines{"set_current(40.000000)"});
}

// The two bounds the output keeps without the car's help, each at its edge: a stop the station
// decided reaches 0 A once the car's grace has passed, and from the car's start request on a
// demand older than the silence bound does too. Both need arming; a stopped output acts no more
// and a rearmed one has neither armed.
TEST_F(PowerOutputTest, AnOverdueStopOrASilentCarBringsTheOutputToZero) {
  in_car_demand();
  struct Case {
    const char* name;
    bool demand_expected;         // at 0 s: the car's start request answered
    std::vector<double> demands;  // s, each a target followed
    std::vector<double> stops;    // s, each a stop decided
    double watched_at;            // s
    PowerOutput::Lapse lapse;
  };
  using Lapse = PowerOutput::Lapse;
  // clang-format off
  const Case cases[] = {
      {"no start request: nothing armed", false, {}, {}, 60, Lapse::none},
      {"a demand just under 0.5 s back", true, {0.3}, {}, 0.79, Lapse::none},
      {"a demand just over 0.5 s back", true, {0.3}, {}, 0.81, Lapse::demand_silent},
      {"no demand after the start", true, {}, {}, 0.51, Lapse::demand_silent},
      {"a stop within the grace", true, {0.3, 0.4}, {0.2}, 0.69, Lapse::none},
      {"a stop not followed", true, {0.3, 0.4, 0.6}, {0.2}, 0.71, Lapse::stop_overdue},
      {"a stop decided again keeps its time", true, {0.3, 0.4, 0.6}, {0.2, 0.5}, 0.71,
       Lapse::stop_overdue},
  };
  // clang-format on

  limits(20000, 40000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output->rearm();
    const double start = clock.monotonic();
    if (c.demand_expected) {
      output->demand_expected(start);
    }
    std::vector<std::pair<double, std::function<void()>>> events;
    for (const double at : c.demands) {
      events.emplace_back(at, [&] { ASSERT_TRUE(output->follow(400, 40).has_value()); });
    }
    for (const double at : c.stops) {
      events.emplace_back(at, [&] { output->stop_due(clock.monotonic()); });
    }
    std::sort(events.begin(), events.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, event] : events) {
      clock.advance(start + at - clock.monotonic());
      event();
    }
    calls.clear();
    EXPECT_EQ(output->watch(start + c.watched_at), c.lapse);
    EXPECT_EQ(output->stopped(), c.lapse != Lapse::none);
    EXPECT_EQ(currents(), c.lapse == Lapse::none ? Lines{} : Lines{"set_current(0.000000)"});
    if (c.lapse != Lapse::none) {
      // Once stopped the output acts no more.
      calls.clear();
      EXPECT_EQ(output->watch(start + c.watched_at + 60), Lapse::none);
      EXPECT_EQ(calls.calls(), Lines{});
    }
  }
  // A rearmed output has no bound armed: the next session's silence counts from its own start.
  output->rearm();
  EXPECT_EQ(output->watch(clock.monotonic() + 3600), Lapse::none);
  EXPECT_FALSE(output->stopped());
}

// A stop that comes while targets are being sent gets its zero out after them.
TEST_F(PowerOutputTest, AStopDuringTargetsSendsItsZeroAfterThem) {
  stop_while_held(HeldStage::At::current);
  EXPECT_EQ(currents(), (Lines{"set_current(40.000000)", "set_current(0.000000)"}));
}

// A stop that comes while targets wait for their turn on the link sends its zero, and nothing of
// the targets goes out after it.
TEST_F(PowerOutputTest, AStopWhileTargetsWaitForTheirTurnLeavesThemUnsent) {
  EXPECT_FALSE(stop_while_held(HeldStage::At::turn).has_value());
  EXPECT_EQ(currents(), Lines{"set_current(0.000000)"});
}

// At the process's stop the zeros go again and again while the stage does not take them, within
// the patience and no longer: a stage that answers meanwhile ends the charge's energy at the zero
// it took; one that stays silent is held in reset there, which ends the energy as well; only a
// stage that cannot be held leaves the zero owed, and the stop goes on.
TEST_F(PowerOutputTest, AtTheStopASilentStageIsGivenItsZerosWithinThePatienceThenHeldInReset) {
  struct Case {
    const char* name;
    std::optional<double> answers_after;  // s; none: silent throughout
    bool resettable;
    bool zeroed;
  };
  for (const Case& c : {Case{"silent", std::nullopt, true, true},
                        Case{"silent without a reset line", std::nullopt, false, false},
                        Case{"answering", 0.5, true, true}}) {
    SCOPED_TRACE(c.name);
    in_car_demand();
    const double begun = clock.monotonic();
    power_stage.owes_zero = true;
    power_stage.resettable = c.resettable;
    power_stage.in_reset = false;
    calls.fail("set_current(", std::make_exception_ptr(morlan::stm32::SpiException("silent")));
    // Each round of the zeros takes a tenth of a second, as on a silent link.
    clock.on_sleep([&] {
      clock.advance(0.1);
      if (c.answers_after && clock.monotonic() - begun >= *c.answers_after) {
        calls.clear_failures();
        power_stage.owes_zero = false;
      }
    });
    const bool zeroed = output->stop_within("test", 1.2);
    clock.on_sleep({});
    calls.clear_failures();
    const double took = clock.monotonic() - begun;
    EXPECT_EQ(zeroed, c.zeroed);
    EXPECT_NEAR(took, c.answers_after.value_or(1.2), 0.15);
    EXPECT_EQ(power_stage.in_reset.load(), c.resettable && !c.answers_after);
    EXPECT_EQ(power_stage.zero_owed(), !c.zeroed);
    // The charge stopped later ends at the zero taken, or else at its stop.
    const UtcTime at_return = utc_now();
    clock.advance(5.0);
    charge->stop();
    EXPECT_EQ(charge->charge_end(), zeroed ? at_return : utc_now());
    output->rearm();
    charge->reset();
    power_stage.owes_zero = false;
    power_stage.in_reset = false;
  }
}

}  // namespace
}  // namespace dcf::evse::testing
