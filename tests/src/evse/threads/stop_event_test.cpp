#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "src/evse/threads/charge_meter_thread.hpp"
#include "src/evse/threads/check_stop_conditions_thread.hpp"
#include "src/evse/threads/control_pilot_thread.hpp"
#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::evse::threads {
namespace {

using dcf::testing::wait_until;

// The device fakes, each of whose passes sets the shared stop event at its end: the pause that
// follows ends at once and the thread must end without a further pass.
struct StoppingPowerStage : dcf::testing::FakePowerStage {
  StoppingPowerStage(dcf::testing::DeviceCalls& calls, toolbox::Event& stop)
      : FakePowerStage(calls), stop(stop) {}
  std::optional<double> get_current() override {
    stop.set();
    return FakePowerStage::get_current();
  }
  toolbox::Event& stop;
};

struct StoppingCommModule : dcf::testing::FakeCommModule {
  StoppingCommModule(whitebeet::WhitebeetFlags& flags, dcf::testing::DeviceCalls& calls,
                     toolbox::Event& stop)
      : FakeCommModule(flags, calls), stop(stop) {
    ad_values = {12.0};
  }
  double controlPilotGetADValue() override {
    stop.set();
    return FakeCommModule::controlPilotGetADValue();
  }
  toolbox::Event& stop;
};

class StopEventTest : public dcf::testing::ConnectorTest {
 protected:
  // One thread of each class on the fakes, its gate open; `passes` counts its passes.
  struct Kind {
    const char* name;
    std::function<std::unique_ptr<SupervisionThread>()> make;
    std::function<size_t()> passes;
  };
  std::vector<Kind> kinds() {
    return {
        {"ChargeMeterThread",
         [&] {
           flags->set_schedules_sent(true);
           return std::make_unique<ChargeMeterThread>(*module, *charge, power_stage, stop_event);
         },
         [&] { return calls.count("get_voltage("); }},
        {"ControlPilotThread",
         [&] {
           flags->initialized(true);
           return std::make_unique<ControlPilotThread>(*module, *charge, stop_event);
         },
         [&] { return calls.count("controlPilotGetADValue("); }},
        {"CheckStopConditionsThread",
         [&] {
           free_charger(false);  // no request: every cycle stops
           return std::make_unique<CheckStopConditionsThread>(
               *module,
               [&] {
                 ++stops;
                 stop_event.set();
               },
               conn_id, stop_event, *charge);
         },
         [&] { return static_cast<size_t>(stops.load()); }},
    };
  }
  // Writes flag sets until the thread has made a pass (the stop-condition thread checks only
  // once a set shows a started charge).
  bool first_pass(const Kind& kind) {
    return wait_until([&] {
      flags->charge_started(true);
      return kind.passes() > 0;
    });
  }

  void SetUp() override {
    ConnectorTest::SetUp();
    module = std::make_unique<StoppingCommModule>(*flags, calls, stop_event);
  }
  void TearDown() override {
    module.reset();
    ConnectorTest::TearDown();
  }

  dcf::testing::DeviceCalls calls;
  std::unique_ptr<StoppingCommModule> module;  // on the flags made by the set-up
  StoppingPowerStage power_stage{calls, stop_event};
  std::atomic<int> stops{0};
};

TEST_F(StopEventTest, AStopSetBeforeTheStartEndsTheThreadWithoutAPass) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    stop_event.set();
    auto thread = kind.make();
    thread->start();
    thread->join();
    EXPECT_EQ(kind.passes(), 0u);
    flags->reset();
  }
}

TEST_F(StopEventTest, AStopSetBeforeThePauseEndsTheThreadWithoutAFurtherPass) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    stop_event.clear();
    auto thread = kind.make();
    thread->start();
    ASSERT_TRUE(first_pass(kind));
    thread->join();
    EXPECT_EQ(kind.passes(), 1u);
    flags->reset();
  }
}

}  // namespace
}  // namespace dcf::evse::threads
